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

test('the grips are reached with Tab and resized with the arrow keys, Home, End and Enter', async () => {
  await withPage({ beforeLoad: ({ gateway }) => postLog(gateway, { command: 'echo x', risk_level: 'critical' }) }, async ({ page }) => {
    await waitConnected(page);
    await page.waitForSelector('tr.log-row');
    const grip = () => page.evaluate(() => {
      const el = document.activeElement;
      if (!el?.matches('.col-grip')) return null;
      const label = document.getElementById(el.getAttribute('aria-labelledby'))?.textContent;
      return { label, now: el.getAttribute('aria-valuenow'), min: el.getAttribute('aria-valuemin'), max: el.getAttribute('aria-valuemax') };
    });

    // the five grips are the Tab stops just before the rows
    await page.focus('tr.log-row[tabindex="0"]');
    const reached = [];
    for (let k = 0; k < 5; k += 1) {
      await page.keyboard.press('Shift+Tab');
      reached.push((await grip())?.label);
    }
    assert.deepEqual(reached, ['Description', 'Action', 'Project', 'Agent', 'Time']);
    for (let k = 0; k < 4; k += 1) await page.keyboard.press('Tab');
    assert.equal(await page.$$eval('th .col-grip[role="separator"][aria-orientation="vertical"]', (g) => g.length), 5);
    assert.deepEqual(await grip(), { label: 'Description', now: '44', min: '24', max: '46' });

    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 45, 7]);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    // Risk stops at its minimum
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 46, 6]);
    assert.equal((await grip()).now, '46');
    await page.keyboard.press('Home');
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 24, 28]);
    await page.keyboard.press('End');
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 46, 6]);
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 44, 8]);
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await widths(page), [16, 9, 12, 11, 43, 9]);
    // the page does not scroll or move the focus under these keys
    assert.equal((await grip()).label, 'Description');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.matches('tr.log-row')), true);
  });
});
