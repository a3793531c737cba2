import assert from 'node:assert/strict';
import { test } from 'node:test';
import { listedIds, postLog, waitConnected, withPage } from '../harness.mjs';

// Where the reader is when new rows stream in, and the row they look at.
const CASES = [
  {
    name: 'scrolled to the middle',
    place: async (page) => {
      await page.$eval('.table-pane', (pane) => { pane.scrollTop = (pane.scrollHeight - pane.clientHeight) / 2; });
      return page.evaluate(() => {
        const pane = document.querySelector('.table-pane').getBoundingClientRect();
        const at = document.elementFromPoint(pane.left + pane.width / 2, pane.top + pane.height / 2);
        return at.closest('tr.log-row').getAttribute('data-log-id');
      });
    },
  },
  {
    name: 'the top row opened',
    place: async (page) => {
      await page.click('tr.log-row');
      await page.waitForSelector('.details');
      return page.getAttribute('tr.log-row[aria-expanded="true"]', 'data-log-id');
    },
  },
];

for (const { name, place } of CASES) {
  test(`${name}, 10 streamed rows leave the watched row where it was`, async () => {
    await withPage({ viewport: { width: 1400, height: 820 }, beforeLoad: async ({ gateway }) => {
      for (let k = 0; k < 80; k += 1) await postLog(gateway, { command: `echo before ${k}`, risk_level: 'critical' });
    } }, async ({ page, gateway }) => {
      await waitConnected(page);
      await page.waitForSelector('tr.log-row');
      const watched = await place(page);
      const where = () => page.$eval(`tr.log-row[data-log-id="${watched}"]`, (tr) => {
        const box = tr.getBoundingClientRect();
        return { top: box.top, height: box.height };
      });
      const before = await where();

      const added = [];
      for (let k = 0; k < 10; k += 1) added.push((await postLog(gateway, { command: `echo streamed ${k}`, risk_level: 'critical' })).id);
      await page.waitForFunction((ids) => ids.every((id) => document.querySelector(`tr.log-row[data-log-id="${id}"]`)), added);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

      assert.deepEqual((await listedIds(page)).slice(0, 10), [...added].reverse());
      const after = await where();
      assert.ok(Math.abs(after.top - before.top) < before.height, `the watched row moved from ${before.top} to ${after.top} (row height ${before.height})`);
    });
  });
}

test('at the top with no row open, new rows appear in view on top', async () => {
  await withPage({ beforeLoad: async ({ gateway }) => {
    for (let k = 0; k < 30; k += 1) await postLog(gateway, { command: `echo before ${k}`, risk_level: 'critical' });
  } }, async ({ page, gateway }) => {
    await waitConnected(page);
    await page.waitForSelector('tr.log-row');
    const row = await postLog(gateway, { command: 'echo newest', risk_level: 'critical' });
    await page.waitForSelector(`tr.log-row[data-log-id="${row.id}"]`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.$eval('.table-pane', (pane) => pane.scrollTop), 0);
    assert.equal((await listedIds(page))[0], row.id);
  });
});
