import assert from 'node:assert/strict';
import { test } from 'node:test';
import { postLog, waitConnected, withPage } from '../harness.mjs';

const IMG = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
const SCRIPT = '<script>window.__pwned=(window.__pwned||0)+1</script>';
const PAYLOAD = `${IMG}${SCRIPT}`;

const ANSWER = {
  risk: [
    `Overall risk: high. Confidence: high. ${PAYLOAD} and \`${IMG}\``,
    `Secret exposure high: ${PAYLOAD} Evidence: output: ${PAYLOAD}`,
    PAYLOAD,
  ],
  advice: [PAYLOAD, `run \`${SCRIPT}\``],
  follow_up: [PAYLOAD],
};

test('markup in commands, outputs, notes, reasons and analysis answers is shown as text and never runs', async () => {
  let stored;
  await withPage({
    beforeLoad: async ({ gateway, page }) => {
      stored = await postLog(gateway, { command: PAYLOAD, output: PAYLOAD, note: PAYLOAD, project_root: `/home/${IMG}`, risk_level: 'critical' });
      // The rule label comes from the gateway's rules; the list answer is given an unknown one.
      await page.route(`${gateway.base}/logs?**`, async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        if (Array.isArray(body.data)) for (const row of body.data) row.matched_pattern = PAYLOAD;
        await route.fulfill({ response, json: body });
      });
    },
    bridgeExtra: { analyze_log: { value: ANSWER } },
  }, async ({ page, gateway }) => {
    await waitConnected(page);
    const live = await postLog(gateway, { agent_name: IMG, command: PAYLOAD, output: PAYLOAD, risk_level: 'warning' });
    await page.waitForSelector(`tr.log-row[data-log-id="${live.id}"]`);
    await page.click(`tr.log-row[data-log-id="${live.id}"]`);
    await page.click(`tr.log-row[data-log-id="${stored.id}"]`);
    await page.waitForSelector('tr.details-row .detail-reason');
    assert.equal(await page.textContent(`tr.log-row[data-log-id="${stored.id}"] .cell-description`), PAYLOAD);

    const storedDetails = page.locator('tr.details-row').nth(1);
    assert.equal(await storedDetails.locator('.detail-command').textContent(), PAYLOAD);
    assert.equal(await storedDetails.locator('.detail-output').textContent(), PAYLOAD);
    assert.equal(await storedDetails.locator('.detail-reason').textContent(), PAYLOAD);
    await storedDetails.locator('button.analyze-button:not([disabled])').click();
    await page.waitForSelector('.analysis-result');
    await storedDetails.locator('button.delete-button').click();
    await page.waitForSelector('.delete-dialog');
    assert.ok((await page.textContent('.delete-dialog')).includes(IMG));
    await page.keyboard.press('Escape');

    assert.ok((await page.textContent('.analysis-result')).includes(PAYLOAD));
    assert.deepEqual(await page.$$eval('.analysis-result code', (c) => c.map((e) => e.textContent)), [
      '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
      '<script>window.__pwned=(window.__pwned||0)+1</script>',
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img, #app script').length), 0);
    // An image of the same broken address, made from markup now, has run its
    // error handler: one that the page made from the payloads would have too.
    await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.innerHTML = '<img src=x onerror="window.__probeRan=true;this.parentNode.remove()">';
      document.body.append(probe);
    });
    await page.waitForFunction(() => window.__probeRan === true);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
