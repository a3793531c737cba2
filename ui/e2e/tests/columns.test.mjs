import assert from 'node:assert/strict';
import { test } from 'node:test';
import { postLog, waitConnected, withPage } from '../harness.mjs';

const widths = (page) => page.$$eval('table.log-table col', (cols) => cols.map((c) => parseFloat(c.style.width)));

test('dragging a column grip stops at the minimum width and a double click restores the default', async () => {
  await withPage({ beforeLoad: ({ gateway }) => postLog(gateway, { command: 'echo x', risk_level: 'critical' }) }, async ({ page }) => {
    await waitConnected(page);
    await page.waitForSelector('tr.log-row');
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 44, 8]);
    const grip = page.locator('th .col-grip').nth(4);
    const box = await grip.boundingBox();
    await page.mouse.move(box.x + 2, box.y + 5);
    await page.mouse.down();
    assert.equal(await page.evaluate(() => document.body.style.cursor), 'col-resize');
    await page.mouse.move(box.x + 2000, box.y + 5, { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => document.body.style.cursor), '');
    const dragged = await widths(page);
    assert.equal(dragged[5], 6);
    assert.equal(dragged[4], 46);
    // shrink Description to its minimum, then double-click its grip
    const left = await grip.boundingBox();
    await page.mouse.move(left.x + 2, left.y + 5);
    await page.mouse.down();
    await page.mouse.move(0, left.y + 5, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 24, 28]);
    await page.locator('th .col-grip').nth(4).dblclick();
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 44, 8]);
  });
});
