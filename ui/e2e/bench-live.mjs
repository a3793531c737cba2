// How the log list keeps up with the live stream, in headless Chromium
// against the real gateway (the same set-up as the browser tests):
//
// - a steady stream of 50 rows a second for 10 seconds: how long after the
//   last post every row has been shown, and how long a key press waits for
//   the next frame meanwhile;
// - a burst of 2,000 rows posted as fast as the gateway takes them: how long
//   after the last post the page shows them all (the counters) and answers
//   the next frame.
//
// Prints each figure beside its target. Not a test: it fails only when the
// page never shows the rows. Needs a built ui/dist and QUILLFEN_TEST_GATEWAY.
import { postLog, waitConnected, withPage } from './harness.mjs';

const RATE = 50;
const SECONDS = 10;
const BURST = 2000;
const BURST_CONCURRENCY = 16;

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Records in the page when each row is first shown and how long key presses wait for a frame. */
function watchPage() {
  window.__shownAt = new Map();
  window.__keyWaits = [];
  const note = () => {
    const now = Date.now();
    for (const row of document.querySelectorAll('tr.log-row')) {
      const id = Number(row.getAttribute('data-log-id'));
      if (!window.__shownAt.has(id)) window.__shownAt.set(id, now);
    }
  };
  new MutationObserver(note).observe(document.body, { childList: true, subtree: true });
  document.addEventListener('keydown', (event) => {
    const pressed = event.timeStamp;
    requestAnimationFrame(() => window.__keyWaits.push(performance.now() - pressed));
  }, true);
}

async function steadyStream() {
  let result;
  await withPage({ viewport: { width: 1400, height: 820 } }, async ({ page, gateway }) => {
    await waitConnected(page);
    await page.evaluate(watchPage);
    // A first row gives the keys something to work on.
    await postLog(gateway, { command: 'echo first', risk_level: 'critical' });
    await page.waitForSelector('tr.log-row');
    await page.focus('tr.log-row');

    const posted = new Map();
    const total = RATE * SECONDS;
    const start = Date.now();
    let keys = 0;
    const keyLoop = (async () => {
      while (Date.now() - start < SECONDS * 1000) {
        await page.keyboard.press(keys % 2 === 0 ? 'ArrowDown' : 'ArrowUp');
        keys += 1;
        await sleep(100);
      }
    })();
    const pending = [];
    for (let k = 0; k < total; k += 1) {
      const due = start + (k * 1000) / RATE;
      const wait = due - Date.now();
      if (wait > 0) await sleep(wait);
      pending.push(postLog(gateway, { command: `echo steady ${k}`, risk_level: k % 2 ? 'critical' : 'warning' }).then((row) => {
        posted.set(row.id, Date.now());
      }));
    }
    await Promise.all(pending);
    const lastPost = Math.max(...posted.values());
    await keyLoop;
    await page.waitForFunction((ids) => ids.every((id) => window.__shownAt.has(id)), [...posted.keys()], { timeout: 120000, polling: 50 });
    const shown = new Map(await page.evaluate(() => [...window.__shownAt]));
    const keyWaits = await page.evaluate(() => window.__keyWaits);
    const lags = [...posted].map(([id, at]) => shown.get(id) - at);
    result = {
      allShownAfterLast: Math.max(...[...posted.keys()].map((id) => shown.get(id))) - lastPost,
      rowLagP95: percentile(lags, 95),
      keyP95: percentile(keyWaits, 95),
      keys: keyWaits.length,
    };
  });
  return result;
}

async function burst() {
  let result;
  await withPage({ viewport: { width: 1400, height: 820 } }, async ({ page, gateway }) => {
    await waitConnected(page);
    let next = 0;
    let lastPost = 0;
    const worker = async () => {
      while (next < BURST) {
        const k = next;
        next += 1;
        await postLog(gateway, { command: `echo burst ${k}`, risk_level: ['critical', 'warning', 'info', 'safe'][k % 4] });
        lastPost = Date.now();
      }
    };
    const started = Date.now();
    await Promise.all(Array.from({ length: BURST_CONCURRENCY }, worker));
    const posting = lastPost - started;
    // Settled: the counters show every row and the page answers a frame.
    const settledAt = await page.evaluate((expected) => new Promise((resolve) => {
      const check = () => {
        const text = document.querySelector('[data-counter="total"]')?.textContent ?? '';
        if (text.includes(`: ${expected} `)) requestAnimationFrame(() => resolve(Date.now()));
        else setTimeout(check, 10);
      };
      check();
    }), BURST);
    result = { settled: settledAt - lastPost, posting };
  });
  return result;
}

const ms = (v) => `${Math.round(v)} ms`;
const steady = await steadyStream();
console.log(`ui live list, ${RATE} rows/s for ${SECONDS} s: every row shown ${ms(steady.allShownAfterLast)} after the last post (target < 500 ms); row shown p95 ${ms(steady.rowLagP95)} after its post`);
console.log(`ui live list, ${RATE} rows/s for ${SECONDS} s: key press to next frame p95 ${ms(steady.keyP95)} over ${steady.keys} presses (target < 100 ms)`);
const b = await burst();
console.log(`ui live list, burst of ${BURST} rows (posted in ${ms(b.posting)}): settled ${ms(b.settled)} after the last post (target < 2000 ms)`);
