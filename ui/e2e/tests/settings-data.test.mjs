import assert from 'node:assert/strict';
import { test } from 'node:test';
import { artifactPath, bridgeCalls, KEYED_SETTINGS, postLog, withPage } from '../harness.mjs';

const SUMMARY = {
  display_currency: 'USD',
  exchange_error: null,
  periods: [
    { period_id: 'all', estimated_cost: 0.004, providers: [
      { provider_id: 'openai', provider_label: 'OpenAI', billing_plan: 'paid', input_tokens: 1234567, output_tokens: 890, estimated_cost: 0.004 },
      { provider_id: 'gemini', provider_label: 'Gemini', billing_plan: 'free', input_tokens: 10, output_tokens: 2, estimated_cost: 0 },
    ] },
    { period_id: '7d', estimated_cost: 0, providers: [] },
  ],
};

const aiSection = async (page) => {
  await page.click('.settings-nav button[data-section="ai_analysis"]');
  await page.waitForSelector('.ai-settings');
};

test('keys are saved once and never shown; model and currency changes save at once', async () => {
  await withPage({
    path: '/settings',
    bridgeExtra: {
      save_byok_settings: { value: KEYED_SETTINGS },
      load_exchange_rate_settings: { value: { display_currency: 'usd', key_exists: true, key_length: 32 } },
      save_exchange_rate_settings: { value: { display_currency: 'EUR', key_exists: true, key_length: 32 } },
      get_api_usage_summary: { value: SUMMARY },
    },
  }, async ({ page }) => {
    await aiSection(page);
    await page.waitForSelector('.usage-cost');
    assert.equal(await page.textContent('.usage-cost'), 'Less than $0.01');
    assert.equal(await page.getAttribute('input[name="openai_key"]', 'placeholder'), '•'.repeat(51));
    assert.equal(await page.getAttribute('input[name="anthropic_key"]', 'placeholder'), 'sk-ant-...');
    assert.equal(await page.inputValue('input[name="display_currency"]'), 'USD');
    assert.equal(await page.isVisible('button.clear-all'), true);

    await page.fill('input[name="openai_key"]', 'sk-typed-openai');
    // a model change saves at once without any key, and keeps the typed key
    await page.selectOption('select[name="gemini_model"]', 'google/gemini-3.1-pro-preview');
    await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.cmd === 'save_byok_settings').length === 1);
    const [modelSave] = await bridgeCalls(page, 'save_byok_settings');
    assert.deepEqual(modelSave.apiKeys, { openai: '', anthropic: '', gemini: '' });
    assert.equal(modelSave.settings.gemini.model, 'google/gemini-3.1-pro-preview');
    assert.equal(await page.inputValue('input[name="openai_key"]'), 'sk-typed-openai');

    // two letters save nothing; the third saves the code in capitals
    await page.fill('input[name="display_currency"]', 'eu');
    assert.equal(await page.inputValue('input[name="display_currency"]'), 'EU');
    await page.fill('input[name="display_currency"]', 'eur');
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'save_exchange_rate_settings'));
    assert.equal(await page.inputValue('input[name="display_currency"]'), 'EUR');
    assert.deepEqual(await bridgeCalls(page, 'save_exchange_rate_settings'), [{ request: { api_key: '', display_currency: 'EUR' } }]);

    await page.click('button.save-keys');
    await page.waitForSelector('button.save-keys:has-text("Saved")');
    const saves = await bridgeCalls(page, 'save_byok_settings');
    assert.deepEqual(saves.at(-1).apiKeys, { openai: 'sk-typed-openai', anthropic: '', gemini: '' });
    assert.equal((await bridgeCalls(page, 'save_exchange_rate_settings')).length, 2);
    // the typed key stays in its box after the save; nothing stored is ever put in a box
    assert.equal(await page.inputValue('input[name="openai_key"]'), 'sk-typed-openai');
    assert.equal(await page.inputValue('input[name="anthropic_key"]'), '');

    await page.click('button.usage-button');
    await page.waitForSelector('.usage-dialog');
    assert.equal(await page.textContent('.usage-provider[data-provider="gemini"] .usage-provider-head'), 'GeminiFree tier');
    assert.ok((await page.textContent('.usage-provider[data-provider="openai"]')).includes('1,234,567'));
    assert.deepEqual(await page.$$eval('.usage-dialog .tabs button', (b) => b.map((e) => e.textContent)), ['All time', 'Past 7 days']);
    await page.screenshot({ path: artifactPath('settings-usage.png') });
    await page.mouse.click(5, 5);
    await page.waitForSelector('.usage-dialog', { state: 'detached' });
  });
});

test('outside the program the keys cannot be loaded and the costs read zero', async () => {
  await withPage({ path: '/settings', bridge: null }, async ({ page }) => {
    await aiSection(page);
    await page.waitForSelector('.ai-status');
    assert.equal(await page.textContent('.ai-status'), 'Failed to load encrypted keys.');
    assert.equal(await page.textContent('.usage-cost'), '$0.00');
    assert.equal(await page.inputValue('input[name="display_currency"]'), 'Save key first');
    assert.equal(await page.isVisible('button.clear-all'), false);
  });
});

test('the data section shows the statistics and deletes logs after a confirmation', async () => {
  await withPage({
    path: '/settings',
    beforeLoad: async ({ gateway }) => {
      await postLog(gateway, { command: 'echo one' });
      await postLog(gateway, { command: 'echo two' });
    },
  }, async ({ page }) => {
    await page.click('.settings-nav button[data-section="data"]');
    await page.waitForSelector('[data-stat="total"]:has-text("2")');
    assert.equal(await page.textContent('[data-stat="last"]'), 'Just now');
    assert.match(await page.textContent('[data-stat="size"]'), /^[\d.,]+ (B|KB|MB)$/);

    // nothing is older than a week
    await page.click('button[data-preset="older-7"]');
    await page.waitForSelector('.cleanup-text:has-text("No matching logs were found.")');
    assert.equal(await page.isVisible('button.cleanup-run'), false);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.cleanup-dialog', { state: 'detached' });

    // The deletion is held at the gateway's door while the dialog is looked at.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let reached;
    const atDoor = new Promise((resolve) => { reached = resolve; });
    await page.route('**/logs/cleanup', async (route) => {
      reached();
      await held;
      await route.continue();
    });
    await page.click('button[data-preset="all"]');
    await page.waitForSelector('.cleanup-text:has-text("This will delete 2 log(s). This cannot be undone.")');
    await page.click('button.cleanup-run');
    await atDoor;
    // while it runs it cannot be cancelled, and the dialog says so
    await page.waitForSelector('.cleanup-text:has-text("Deleting...")');
    assert.equal(await page.isDisabled('button.cleanup-cancel'), true);
    assert.equal(await page.textContent('.cleanup-note'), 'A deletion that has started cannot be stopped. The dialog closes when it is done.');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.cleanup-dialog')), true, 'the focus stays in the dialog');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible('.cleanup-dialog'), true);
    release();
    await page.waitForSelector('.cleanup-dialog', { state: 'detached' });
    await page.waitForSelector('.cleanup-result:has-text("Deleted 2 logs.")');
    await page.waitForSelector('[data-stat="total"]:has-text("0")');
    assert.equal(await page.textContent('[data-stat="last"]'), 'No logs');
  });
});

test('a cleanup that gets no answer says so in the page language and deletes nothing', async () => {
  await withPage({
    path: '/settings',
    locale: 'ja',
    beforeLoad: async ({ gateway }) => {
      await postLog(gateway, { command: 'echo kept' });
    },
  }, async ({ page }) => {
    await page.click('.settings-nav button[data-section="data"]');
    await page.waitForSelector('[data-stat="total"]:has-text("1")');
    // the connection drops before the cleanup is answered
    await page.route('**/logs/cleanup', (route) => route.abort('connectionreset'));
    await page.click('button[data-preset="all"]');
    await page.waitForSelector('button.cleanup-run');
    await page.click('button.cleanup-run');
    await page.waitForSelector('.cleanup-dialog .dialog-error');
    assert.equal(await page.textContent('.cleanup-dialog .dialog-error'), 'ログの削除に失敗しました。');
    assert.equal(await page.textContent('.cleanup-result'), 'ログの削除に失敗しました。');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.cleanup-dialog', { state: 'detached' });
    assert.equal(await page.textContent('[data-stat="total"]'), '1');
  });
});
