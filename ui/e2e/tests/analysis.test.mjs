import assert from 'node:assert/strict';
import { test } from 'node:test';
import { artifactPath, openBridgeGate, postLog, setBridgeAnswer, waitBridgeSettled, waitConnected, withPage } from '../harness.mjs';

const ANSWER = {
  provider_id: 'openai',
  model: 'gpt-5.4-mini',
  analysis_version: 'byok-analysis-v1',
  usage: { input_tokens: 900, output_tokens: 120, total_tokens: 1020 },
  risk: [
    'Overall risk: high. Confidence: medium. The agent ran `rm -rf build` outside the project.',
    'Destructive command critical: Deletes files recursively. Evidence: command: rm -rf build',
  ],
  advice: ['Check what `build` pointed to.', 'n/a'],
  follow_up: ['none'],
};

const analyzeCalls = (page) => page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'analyze_log'));

test('without the bridge the analysis panel shows its failure text', async () => {
  let row;
  await withPage({ bridge: null, beforeLoad: async ({ gateway }) => {
    row = await postLog(gateway, { command: 'rm -rf build', risk_level: 'critical' });
  } }, async ({ page }) => {
    await page.click(`tr.log-row[data-log-id="${row.id}"]`);
    await page.waitForSelector('.analysis-error');
    assert.equal(await page.textContent('.analysis-error'), 'Failed to load API key settings.');
    assert.equal(await page.isDisabled('button.analyze-button'), true);
    assert.equal(await page.textContent('button.analyze-button'), 'Analyze with AI');
  });
});

test('an analysis answer renders as lists with badges and is shown again from the cache', async () => {
  let row;
  await withPage({
    beforeLoad: async ({ gateway }) => {
      row = await postLog(gateway, { command: 'rm -rf build', risk_level: 'critical' });
    },
    bridgeExtra: { analyze_log: { value: ANSWER } },
  }, async ({ page }) => {
    await waitConnected(page);
    const rowSel = `tr.log-row[data-log-id="${row.id}"]`;
    await page.click(rowSel);
    await page.waitForSelector('button.analyze-button:not([disabled])');
    assert.equal(await page.inputValue('select[name="provider"]'), 'openai');
    await page.click('button.analyze-button');
    await page.waitForSelector('.analysis-result');

    const calls = await analyzeCalls(page);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].args.request.provider_id, 'openai');
    assert.equal(calls[0].args.request.locale, 'en');
    assert.equal(calls[0].args.request.log.id, row.id);
    assert.equal(calls[0].args.request.log.command, 'rm -rf build');

    assert.deepEqual(await page.$$eval('.analysis-risk .level-badge', (b) => b.map((e) => e.textContent)), ['High', 'Critical']);
    assert.equal(await page.textContent('.analysis-risk .confidence-badge'), 'Confidence Medium');
    assert.equal(await page.textContent('.analysis-risk .category-label'), 'Destructive command');
    assert.equal(await page.textContent('.analysis-risk .evidence'), 'command: rm -rf build');
    assert.deepEqual(await page.$$eval('.analysis-result code', (c) => c.map((e) => e.textContent)), ['rm -rf build', 'build']);
    assert.deepEqual(await page.$$eval('.analysis-advice li', (l) => l.map((e) => e.textContent)), ['Check what build pointed to.']);
    assert.deepEqual(await page.$$eval('.analysis-follow-up li', (l) => l.map((e) => e.textContent)), ['None.']);
    assert.equal(await page.textContent('button.analyze-button'), 'Reanalyze with AI');
    await page.screenshot({ path: artifactPath('analysis-en.png') });

    // closing and opening again shows the cached answer without a provider call
    await page.click(rowSel);
    await page.waitForSelector('.analysis-panel', { state: 'detached' });
    await page.click(rowSel);
    await page.waitForSelector('.analysis-result');
    assert.equal((await analyzeCalls(page)).length, 1);
    assert.equal(await page.textContent('button.analyze-button'), 'Reanalyze with AI');

    // a re-run calls the provider again and stores the answer as the newest of its key
    await page.click('button.analyze-button');
    await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.cmd === 'analyze_log').length === 2);
    const cache = await page.evaluate(() => JSON.parse(localStorage.getItem('quillfen:analysis_cache:v1')));
    const member = cache[`${row.id}|openai|openai/gpt-5.4-mini|en|critical`];
    assert.equal(member.results.length, 2);

    // answers are kept per language: Japanese shows none of the English ones
    await page.evaluate(() => localStorage.setItem('locale', 'ja'));
    await page.reload();
    await page.click(rowSel);
    await page.waitForSelector('button.analyze-button:not([disabled])');
    assert.equal(await page.isVisible('.analysis-result'), false);
    assert.equal(await page.textContent('button.analyze-button'), 'AIで分析');
  });
});

test('a failed analysis shows the command error text', async () => {
  let row;
  await withPage({
    beforeLoad: async ({ gateway }) => {
      row = await postLog(gateway, { command: 'echo hi', risk_level: 'warning' });
    },
    bridgeExtra: { analyze_log: { error: 'Provider API request failed: 401' } },
  }, async ({ page }) => {
    await page.click(`tr.log-row[data-log-id="${row.id}"]`);
    await page.click('button.analyze-button:not([disabled])');
    await page.waitForSelector('.analysis-error');
    assert.equal(await page.textContent('.analysis-error'), 'Provider API request failed: 401');
    assert.equal(await page.isVisible('.analysis-result'), false);
  });
});

test('a provider offered only by cached answers can be viewed but not run, and a delete drops its answers', async () => {
  let row;
  let other;
  const noKeys = {
    openai: { model: 'openai/gpt-5.4-mini', key_exists: false },
    anthropic: { model: 'anthropic/claude-haiku-4-5', key_exists: false },
    gemini: { model: 'google/gemini-3-flash-preview', key_exists: false },
  };
  await withPage({
    beforeLoad: async ({ gateway, context }) => {
      row = await postLog(gateway, { command: 'echo cached', risk_level: 'warning' });
      other = await postLog(gateway, { command: 'echo other', risk_level: 'warning' });
      const answer = { risk: ['Overall risk: low. Confidence: high. Harmless.'], advice: [], follow_up: [] };
      await context.addInitScript(({ ids, answer }) => {
        if (localStorage.getItem('quillfen:analysis_cache:v1') !== null) return;
        const cache = {};
        for (const id of ids) cache[`${id}|gemini|google/gemini-3.1-pro-preview|en|warning`] = { saved_at: 1, result: answer, results: [answer] };
        localStorage.setItem('quillfen:analysis_cache:v1', JSON.stringify(cache));
      }, { ids: [row.id, other.id], answer });
    },
    bridgeExtra: { load_byok_settings: { value: noKeys } },
  }, async ({ page }) => {
    await waitConnected(page);
    await page.click(`tr.log-row[data-log-id="${row.id}"]`);
    await page.waitForSelector('.analysis-result');
    assert.equal(await page.inputValue('select[name="provider"]'), 'gemini');
    assert.equal(await page.textContent('.analysis-risk .level-badge'), 'Low');
    assert.equal(await page.isDisabled('button.analyze-button'), true);
    assert.equal(await page.isVisible('.analysis-note'), false);

    await page.click('button.delete-button');
    await page.click('button.confirm-delete');
    await page.waitForSelector(`tr.log-row[data-log-id="${row.id}"]`, { state: 'detached' });
    const keys = await page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem('quillfen:analysis_cache:v1'))));
    assert.deepEqual(keys, [`${other.id}|gemini|google/gemini-3.1-pro-preview|en|warning`]);
  });
});

test('with no key and nothing cached the panel says so', async () => {
  let row;
  await withPage({
    beforeLoad: async ({ gateway }) => {
      row = await postLog(gateway, { command: 'echo nokey', risk_level: 'critical' });
    },
    bridgeExtra: { load_byok_settings: { value: {} } },
  }, async ({ page }) => {
    await page.click(`tr.log-row[data-log-id="${row.id}"]`);
    await page.waitForSelector('.analysis-note');
    assert.equal(await page.textContent('.analysis-note'), 'No API key is configured.');
    assert.equal(await page.isVisible('select[name="provider"]'), false);
    assert.equal(await page.isDisabled('button.analyze-button'), true);
  });
});

test('a running analysis belongs to its record: a refresh of the row neither drops its answer nor allows a second call', async () => {
  let row;
  await withPage({
    beforeLoad: async ({ gateway }) => {
      row = await postLog(gateway, { command: 'rm -rf build', risk_level: 'critical' });
    },
    bridgeExtra: { analyze_log: { value: ANSWER, gate: 'first run' } },
  }, async ({ page, gateway }) => {
    await waitConnected(page);
    const rowSel = `tr.log-row[data-log-id="${row.id}"]`;
    const cacheKey = `${row.id}|openai|openai/gpt-5.4-mini|en|critical`;
    await page.click(rowSel);
    await page.click('button.analyze-button:not([disabled])');
    await page.waitForSelector('button.analyze-button:text-is("Analyzing...")');

    // a filter change reloads the row from the list while the call runs
    await page.check('input[name="include_archived"]');
    await waitBridgeSettled(page, 'load_byok_settings', 2);
    assert.equal(await page.textContent('button.analyze-button'), 'Analyzing...');
    assert.equal(await page.isDisabled('button.analyze-button'), true);
    await openBridgeGate(page, 'first run');
    await page.waitForSelector('.analysis-result');
    assert.equal(await page.textContent('button.analyze-button'), 'Reanalyze with AI');
    assert.equal((await analyzeCalls(page)).length, 1);
    let cache = await page.evaluate(() => JSON.parse(localStorage.getItem('quillfen:analysis_cache:v1')));
    assert.equal(cache[cacheKey].results.length, 1);

    // a re-run with a stream reconnect and the details closed and opened meanwhile
    await setBridgeAnswer(page, 'analyze_log', { value: ANSWER, gate: 'second run' });
    await page.click('button.analyze-button');
    await page.waitForSelector('button.analyze-button:text-is("Analyzing...")');
    await page.evaluate((port) => {
      window.dispatchEvent(new CustomEvent('mcp-port-changed', { detail: { port: String(port) } }));
    }, gateway.port);
    await page.click(rowSel);
    await page.waitForSelector('.analysis-panel', { state: 'detached' });
    await page.click(rowSel);
    await page.waitForSelector('button.analyze-button:text-is("Analyzing...")');
    assert.equal(await page.isDisabled('button.analyze-button'), true);
    await openBridgeGate(page, 'second run');
    await page.waitForFunction((key) => JSON.parse(localStorage.getItem('quillfen:analysis_cache:v1'))[key].results.length === 2, cacheKey);
    await page.waitForSelector('button.analyze-button:text-is("Reanalyze with AI"):not([disabled])');
    assert.ok(await page.isVisible('.analysis-result'));
    assert.equal((await analyzeCalls(page)).length, 2);

    // a failure that ends while the row is refreshed still shows in its panel
    await setBridgeAnswer(page, 'analyze_log', { error: 'Provider API request failed: 429', gate: 'third run' });
    await page.click('button.analyze-button');
    await page.waitForSelector('button.analyze-button:text-is("Analyzing...")');
    const loads = (await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'load_byok_settings').length));
    await page.uncheck('input[name="include_archived"]');
    // the panel has taken the refreshed row before the failure comes
    await waitBridgeSettled(page, 'load_byok_settings', loads + 1);
    await openBridgeGate(page, 'third run');
    await page.waitForSelector('.analysis-error');
    assert.equal(await page.textContent('.analysis-error'), 'Provider API request failed: 429');
    cache = await page.evaluate(() => JSON.parse(localStorage.getItem('quillfen:analysis_cache:v1')));
    assert.equal(cache[cacheKey].results.length, 2);
  });
});
