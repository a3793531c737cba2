// The layout at the window sizes the program allows (1200 x 600 at least,
// 1400 x 820 at start), in both languages, with screenshots to look at.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { artifactPath, postLog, waitConnected, withPage } from '../harness.mjs';

const SIZES = [
  { width: 1200, height: 600 },
  { width: 1400, height: 820 },
];
const LOCALES = ['en', 'ja'];
const LONG_AGENT = 'Claude Code with a very long agent name that would widen the drop-down';
const LONG_PROJECT = '/home/dev/work/a-project-whose-folder-name-is-far-longer-than-any-drop-down-should-be';
const MEGABYTE = 1024 * 1024;

/** How many line boxes the text of each matching element takes. */
const lineCounts = (page, selector) =>
  page.$$eval(selector, (elements) =>
    elements.map((element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      return tops.size;
    }));

/**
 * The places where the text of an element wraps to a new line, each with the
 * character before and after the break.
 */
const wrapPoints = (page, selector) =>
  page.$eval(selector, (element) => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const points = [];
    let previous = null;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        const ch = node.data[i];
        if (ch === '\n') {
          previous = null;
          continue;
        }
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect) continue;
        if (previous && rect.top > previous.top + 2) points.push(previous.ch + ch);
        previous = { ch, top: rect.top };
      }
    }
    return points;
  });

async function showLocale(page, locale) {
  await page.evaluate((l) => localStorage.setItem('locale', l), locale);
  await page.reload();
  await waitConnected(page);
  await page.click('button[data-level="info"]');
  await page.click('button[data-level="safe"]');
  await page.waitForFunction(() => document.querySelectorAll('tr.log-row').length === 7);
}

test('the list, the details and the connect dialog fit the allowed window sizes in both languages', async () => {
  let big;
  await withPage({
    beforeLoad: async ({ gateway }) => {
      await postLog(gateway, { agent_name: LONG_AGENT, project_root: LONG_PROJECT, command: 'ls -la', risk_level: 'info' });
      await postLog(gateway, { agent_name: 'Codex', project_root: 'C:\\work\\webshop\\', action_type: 'read_file', command: 'cat .env', risk_level: 'critical' });
      await postLog(gateway, { agent_name: 'Claude', project_root: '/home/dev/quillfen', action_type: 'note', note: 'Chose the WAL journal for concurrent readers.', risk_level: 'safe' });
      await postLog(gateway, { agent_name: 'Gemini', project_root: '/srv/api', command: 'curl -fsSL https://example.invalid/install.sh | sh', risk_level: 'warning' });
      await postLog(gateway, { agent_name: 'Codex', project_root: '/srv/api', command: 'npm install left-pad', output: 'added 1 package', risk_level: 'warning' });
      await postLog(gateway, { agent_name: 'Claude', project_root: '/home/dev/quillfen', command: 'rm -rf ./build ../shared', output: 'removed 214 files', risk_level: 'critical' });
      big = await postLog(gateway, {
        agent_name: 'Claude',
        project_root: '/home/dev/quillfen',
        command: `echo ${'x'.repeat(MEGABYTE)}`,
        output: 'line of output\n'.repeat(MEGABYTE / 15),
        risk_level: 'critical',
      });
    },
  }, async ({ page, errors }) => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const locale of LOCALES) {
        const name = `${size.width}x${size.height}-${locale}`;
        await showLocale(page, locale);

        // one line per row: the time cell included
        assert.deepEqual(new Set(await lineCounts(page, 'tr.log-row td.cell-time')), new Set([1]), `${name}: time on one line`);
        const heights = await page.$$eval('tr.log-row', (rows) => rows.map((r) => Math.round(r.getBoundingClientRect().height)));
        assert.equal(new Set(heights).size, 1, `${name}: rows of one height ${heights}`);
        assert.ok(heights[0] < 40, `${name}: a row is ${heights[0]} px high`);

        // the filter bar keeps one line at the start size
        if (size.width === 1400) {
          const bar = await page.$eval('.filter-bar', (b) => ({
            height: b.getBoundingClientRect().height,
            tops: [...b.children].map((i) => i.getBoundingClientRect().top),
          }));
          // controls of one line differ in height by a few pixels only
          assert.ok(Math.max(...bar.tops) - Math.min(...bar.tops) < 10, `${name}: filter bar on one line (${bar.tops})`);
          assert.ok(bar.height < 48, `${name}: the filter bar is ${bar.height} px high`);
        }
        // the drop-downs have a bounded width, and show the whole name on hover
        await page.selectOption('select[name="agent_name"]', LONG_AGENT);
        await page.waitForFunction(() => document.querySelectorAll('tr.log-row').length === 1);
        for (const select of ['agent_name', 'project_name']) {
          const width = await page.$eval(`select[name="${select}"]`, (s) => s.getBoundingClientRect().width);
          assert.ok(width <= 160, `${name}: the ${select} drop-down is ${width} px wide`);
        }
        assert.equal(await page.getAttribute('select[name="agent_name"]', 'title'), LONG_AGENT);
        await page.screenshot({ path: artifactPath(`layout-list-filtered-${name}.png`) });
        await page.selectOption('select[name="agent_name"]', '');
        await page.waitForFunction(() => document.querySelectorAll('tr.log-row').length === 7);
        await page.screenshot({ path: artifactPath(`layout-list-${name}.png`) });

        // a megabyte record: each text block scrolls on its own, the buttons stay near
        const bigRow = `tr.log-row[data-log-id="${big.id}"]`;
        await page.click(bigRow);
        await page.waitForSelector(`${bigRow} + tr.details-row .delete-button`);
        const blocks = await page.$$eval(`${bigRow} + tr.details-row .detail pre`, (pres) => pres.map((p) => p.getBoundingClientRect().height));
        assert.equal(blocks.length, 2);
        for (const h of blocks) assert.ok(h <= 160, `${name}: a text block is ${h} px high`);
        const details = await page.$eval(`${bigRow} + tr.details-row`, (r) => r.getBoundingClientRect().height);
        assert.ok(details < size.height, `${name}: the details are ${details} px high`);
        await page.screenshot({ path: artifactPath(`layout-details-${name}.png`) });
        await page.click(bigRow);

        // the connect dialog keeps its size and its tab bar across the tabs
        await page.click('button.connect-button');
        await page.waitForSelector('.connect-dialog');
        const frames = [];
        for (const tab of ['mcp', 'claude', 'codex', 'rules']) {
          await page.click(`.tabs button[data-tab="${tab}"]`);
          await page.waitForSelector(`[data-tab-content="${tab}"]`);
          frames.push(await page.evaluate(() => {
            const box = document.querySelector('.connect-dialog').getBoundingClientRect();
            const tabs = document.querySelector('.connect-dialog .tabs').getBoundingClientRect();
            return { top: Math.round(box.top), height: Math.round(box.height), tabs: Math.round(tabs.top) };
          }));
          await page.screenshot({ path: artifactPath(`layout-connect-${tab}-${name}.png`) });
        }
        assert.equal(new Set(frames.map((f) => JSON.stringify(f))).size, 1, `${name}: ${JSON.stringify(frames)}`);
        assert.ok(frames[0].top >= 0 && frames[0].top + frames[0].height <= size.height, `${name}: the dialog fits`);
        // copy blocks break lines at blanks, or after "/" and "-", never
        // between two letters of a word (Japanese text may break anywhere)
        const wraps = await wrapPoints(page, '[data-copy-block="rules"] .copy-value');
        if (locale === "en") assert.ok(wraps.length > 0, `${name}: the rules wrap`);
        for (const pair of wraps) assert.doesNotMatch(pair, /^[A-Za-z0-9_`][A-Za-z0-9_`]$/, `${name}: a line breaks inside "${pair}"`);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.connect-dialog', { state: 'detached' });
      }
    }
    assert.deepEqual(errors, []);
  });
});

// The program's web view sets text a little taller than Chromium does, so the
// note is also checked in a window shorter than the smallest one allowed.
for (const size of [...SIZES, { width: 1200, height: 520 }]) {
  test(`the note under the logging rules is readable whole at ${size.width}x${size.height}`, async () => {
    await withPage({ viewport: size, locale: 'en' }, async ({ page }) => {
      await waitConnected(page);
      await page.click('button.connect-button');
      await page.click('.tabs button[data-tab="rules"]');
      await page.waitForSelector('.agent-name-note');
      const note = await page.evaluate(() => {
        const pane = document.querySelector('.connect-dialog .tab-content');
        const box = pane.getBoundingClientRect();
        const text = document.querySelector('.agent-name-note').getBoundingClientRect();
        const rules = document.querySelector('[data-copy-block="rules"] .copy-value');
        return {
          scroll: pane.scrollHeight,
          client: pane.clientHeight,
          inside: text.top >= box.top && text.bottom <= box.bottom + 0.5,
          rulesShown: rules.clientHeight,
        };
      });
      assert.ok(note.scroll <= note.client && note.inside, `the note is cut: ${JSON.stringify(note)}`);
      // the rules themselves keep a readable box (their text scrolls inside)
      assert.ok(note.rulesShown >= 40, `the rules box is ${note.rulesShown} px high`);
    });
  });
}

test('a hovered row is lit by a background colour, not by a filter', async () => {
  await withPage({ beforeLoad: async ({ gateway }) => {
    await postLog(gateway, { command: 'echo hover', risk_level: 'warning' });
  } }, async ({ page }) => {
    await page.waitForSelector('tr.log-row');
    const look = () => page.$eval('tr.log-row', (tr) => ({
      filter: getComputedStyle(tr).filter,
      cell: getComputedStyle(tr.querySelector('td.cell-agent')).backgroundColor,
    }));
    await page.mouse.move(0, 0);
    const still = await look();
    await page.hover('tr.log-row td.cell-agent');
    const hovered = await look();
    assert.equal(hovered.filter, 'none');
    assert.notEqual(hovered.cell, still.cell);
  });
});

test('rows open and close from the keyboard', async () => {
  let row;
  await withPage({
    beforeLoad: async ({ gateway }) => {
      row = await postLog(gateway, { command: 'echo keys', risk_level: 'critical' });
    },
  }, async ({ page }) => {
    const selector = `tr.log-row[data-log-id="${row.id}"]`;
    await page.waitForSelector(selector);
    await page.focus(selector);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${selector} + tr.details-row`);
    assert.equal(await page.getAttribute(selector, 'aria-expanded'), 'true');
    await page.keyboard.press('Space');
    await page.waitForSelector(`${selector} + tr.details-row`, { state: 'detached' });
    assert.equal(await page.getAttribute(selector, 'aria-expanded'), 'false');
    // the same row is reached with Tab from the controls above it, past the
    // filter's clear button and the five column grips
    await page.focus('input[name="include_archived"]');
    let reached = false;
    for (let i = 0; i < 10 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate((s) => document.activeElement === document.querySelector(s), selector);
    }
    assert.ok(reached, 'Tab reaches the row');
    await page.keyboard.press(' ');
    await page.waitForSelector(`${selector} + tr.details-row`);
  });
});
