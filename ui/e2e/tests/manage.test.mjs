import assert from 'node:assert/strict';
import { test } from 'node:test';
import { counters, deleteLog, listedIds, postLog, waitConnected, withPage } from '../harness.mjs';

const rowSelector = (id) => `tr.log-row[data-log-id="${id}"]`;

async function waitCounters(page, want) {
  await page.waitForFunction((w) => {
    const n = (k) => Number(/: (\d+)/.exec(document.querySelector(`[data-counter="${k}"]`).textContent)[1]);
    return n('total') === w.total && n('critical') === w.critical && n('warning') === w.warning;
  }, want);
}

test('archive, restore and delete a row', async () => {
  let keep;
  let target;
  await withPage({ beforeLoad: async ({ gateway }) => {
    keep = await postLog(gateway, { command: 'echo keep', risk_level: 'warning' });
    target = await postLog(gateway, { command: 'echo target', risk_level: 'critical' });
  } }, async ({ page }) => {
    await waitConnected(page);
    await page.waitForSelector(rowSelector(target.id));
    assert.deepEqual(await counters(page), { total: 2, critical: 1, warning: 1 });

    // archiving while archived rows are hidden removes the row
    await page.click(rowSelector(target.id));
    await page.click('button.archive-button');
    await page.waitForSelector(rowSelector(target.id), { state: 'detached' });
    await waitCounters(page, { total: 1, critical: 0, warning: 1 });

    // with archived rows included it is listed, faded, and can be restored
    await page.check('input[name="include_archived"]');
    await page.waitForSelector(`${rowSelector(target.id)}.archived`);
    await waitCounters(page, { total: 2, critical: 1, warning: 1 });
    await page.click(rowSelector(target.id));
    assert.ok(await page.isVisible('.archived-badge'));
    await page.click('button.restore-button');
    await page.waitForSelector(`${rowSelector(target.id)}:not(.archived)`);
    assert.equal(await page.isVisible('.archived-badge'), false);
    assert.ok(await page.isVisible('button.archive-button'));

    // delete asks first; Escape cancels
    await page.click('button.delete-button');
    await page.waitForSelector('.delete-dialog');
    assert.ok(await page.isVisible('.delete-dialog >> text=Permanently delete this log?'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.delete-dialog', { state: 'detached' });
    await page.click('button.delete-button');
    await page.click('button.confirm-delete');
    await page.waitForSelector('.delete-dialog', { state: 'detached' });
    await page.waitForSelector(rowSelector(target.id), { state: 'detached' });
    assert.deepEqual(await listedIds(page), [keep.id]);
    await waitCounters(page, { total: 1, critical: 0, warning: 1 });
  });
});

test('deleting a row that is already gone shows "Log not found" and keeps the row', async () => {
  let row;
  await withPage({ beforeLoad: async ({ gateway }) => {
    row = await postLog(gateway, { command: 'echo gone', risk_level: 'critical' });
  } }, async ({ page, gateway }) => {
    await waitConnected(page);
    await page.click(rowSelector(row.id));
    await page.click('button.delete-button');
    await page.waitForSelector('.delete-dialog');
    assert.equal(await deleteLog(gateway, row.id), 200);
    await page.click('button.confirm-delete');
    await page.waitForSelector('.delete-dialog .dialog-error:has-text("Log not found")');
    assert.equal(await page.textContent('.error-banner'), 'Log not found');
    assert.ok(await page.isVisible(rowSelector(row.id)));
    // cancelling clears the error
    await page.click('.delete-dialog button:has-text("Cancel")');
    await page.waitForSelector('.error-banner', { state: 'detached' });
  });
});

test('while two rows change at once, each keeps its buttons off until its own answer', async () => {
  let first;
  let second;
  await withPage({ beforeLoad: async ({ gateway }) => {
    first = await postLog(gateway, { command: 'echo first', risk_level: 'critical' });
    second = await postLog(gateway, { command: 'echo second', risk_level: 'critical' });
  } }, async ({ page }) => {
    await waitConnected(page);
    await page.check('input[name="include_archived"]');
    // Hold every archive request until the test lets it through.
    const held = new Map();
    const heldRoute = (id) => {
      if (!held.has(id)) {
        let arrive;
        held.set(id, { route: new Promise((r) => { arrive = r; }), arrive });
      }
      return held.get(id);
    };
    await page.route('**/logs/archive', (route) => {
      const { id } = JSON.parse(route.request().postData());
      heldRoute(id).arrive(route);
    });
    const disabled = (id) => page.$$eval(`tr.log-row[data-log-id="${id}"] + tr.details-row .details-actions button`, (b) => b.map((e) => e.disabled));
    await page.click(rowSelector(first.id));
    await page.click(rowSelector(second.id));
    await page.click(`${rowSelector(first.id)} + tr.details-row button.archive-button`);
    await page.click(`${rowSelector(second.id)} + tr.details-row button.archive-button`);
    await page.waitForFunction(() => document.querySelectorAll("tr.details-row .details-actions button:disabled").length === 4);

    // the second answer arrives first: only its row's buttons come back
    await (await heldRoute(second.id).route).continue();
    await page.waitForSelector(`${rowSelector(second.id)}.archived`);
    await page.waitForSelector(`${rowSelector(second.id)} + tr.details-row button.restore-button:not([disabled])`);
    assert.deepEqual(await disabled(first.id), [true, true]);

    await (await heldRoute(first.id).route).continue();
    await page.waitForSelector(`${rowSelector(first.id)}.archived`);
    await page.waitForSelector(`${rowSelector(first.id)} + tr.details-row button.restore-button:not([disabled])`);
    assert.deepEqual(await disabled(first.id), [false, false]);
  });
});
