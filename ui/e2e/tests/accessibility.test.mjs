import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { KEYED_SETTINGS, postLog, waitConnected, withPage } from '../harness.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const SUMMARY = {
  display_currency: 'USD',
  exchange_error: null,
  periods: [
    { period_id: 'all', estimated_cost: 0.5, providers: [
      { provider_id: 'openai', provider_label: 'OpenAI', billing_plan: 'paid', input_tokens: 1200, output_tokens: 80, estimated_cost: 0.5 },
    ] },
    { period_id: '7d', estimated_cost: 0, providers: [] },
  ],
};

const SETTINGS_BRIDGE = {
  'shell:app_version': { value: '0.9.0' },
  get_always_run_mcp_server: { value: false },
  get_lan_access: { value: true },
  get_local_lan_url: { value: 'http://192.0.2.10:43117/mcp' },
  get_port_conflict: { value: null },
  get_startup_error: { value: null },
  get_windows_firewall_enabled: { value: false },
  load_exchange_rate_settings: { value: { display_currency: 'USD', key_exists: false, key_length: 0 } },
  get_api_usage_summary: { value: SUMMARY },
  load_byok_settings: { value: KEYED_SETTINGS },
  check_claude_connection_setup: { value: { state: 'ready' } },
  check_codex_connection_setup: { value: { state: 'outdated' } },
};

/** Runs axe-core over the page; answers its findings of every impact as text. */
async function violations(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE });
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}${v.nodes.length > 3 ? ` and ${v.nodes.length - 3} more` : ''}`);
  });
  return found.map((v) => `${where}: ${v}`);
}

for (const locale of ['en', 'ja']) {
  test(`the list, the details and its dialogs pass axe-core without findings (${locale})`, async () => {
    await withPage({ locale, bridgeExtra: SETTINGS_BRIDGE, beforeLoad: async ({ gateway }) => {
      await postLog(gateway, { command: 'rm -rf /tmp/build', risk_level: 'critical', output: 'removed' });
      await postLog(gateway, { command: 'git push origin main', risk_level: 'warning' });
      await postLog(gateway, { action_type: 'note', note: 'looked at the failing test', risk_level: 'warning' });
    } }, async ({ page }) => {
      // while the rows load, then with them listed
      const found = [...await violations(page, 'loading')];
      await waitConnected(page);
      await page.waitForSelector('tr.log-row');
      found.push(...await violations(page, 'list'));

      await page.click('tr.log-row');
      await page.waitForSelector('.details');
      found.push(...await violations(page, 'details'));

      await page.click('.details .delete-button');
      await page.waitForSelector('.delete-dialog');
      found.push(...await violations(page, 'delete dialog'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('.delete-dialog', { state: 'detached' });

      await page.click('button.connect-button');
      for (const tab of ['mcp', 'claude', 'codex', 'rules']) {
        await page.click(`.connect-dialog [data-tab="${tab}"]`);
        await page.waitForSelector(`[data-tab-content="${tab}"]`);
        found.push(...await violations(page, `connect dialog, ${tab} tab`));
      }
      assert.deepEqual(found, []);
    });
  });

  test(`every settings section and dialog passes axe-core without findings (${locale})`, async () => {
    await withPage({ locale, path: '/settings', bridgeExtra: SETTINGS_BRIDGE, beforeLoad: async ({ gateway }) => {
      await postLog(gateway, { command: 'echo one' });
    } }, async ({ page }) => {
      // What each section shows once its data has loaded.
      const loaded = {
        general: ['[data-field="current-version"]:text-is("v0.9.0")'],
        mcp_server: ['.lan-url:text-is("http://192.0.2.10:43117/mcp")', 'input[name="always_run"]:not([disabled])', 'input[name="lan_access"]:not([disabled])'],
        ai_analysis: ['button.usage-button', 'button.clear-all'],
        data: ['[data-stat="total"]:text-is("1")'],
      };
      const found = [];
      for (const [section, selectors] of Object.entries(loaded)) {
        await page.click(`.settings-nav button[data-section="${section}"]`);
        for (const selector of selectors) await page.waitForSelector(selector);
        found.push(...await violations(page, `settings, ${section}`));
      }

      await page.click('.settings-nav button[data-section="ai_analysis"]');
      await page.click('button.usage-button');
      await page.waitForSelector('.usage-dialog');
      found.push(...await violations(page, 'usage dialog'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('.usage-dialog', { state: 'detached' });

      await page.click('button.clear-all');
      await page.waitForSelector('.clear-all-dialog');
      found.push(...await violations(page, 'clear-all dialog'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('.clear-all-dialog', { state: 'detached' });

      await page.click('.settings-nav button[data-section="data"]');
      await page.click('button[data-preset="all"]');
      await page.waitForSelector('button.cleanup-run');
      found.push(...await violations(page, 'cleanup dialog'));
      assert.deepEqual(found, []);
    });
  });
}

test('an empty list and the not-found page pass axe-core without findings', async () => {
  await withPage({ bridgeExtra: SETTINGS_BRIDGE }, async ({ page, pages }) => {
    await waitConnected(page);
    await page.waitForSelector('.body-message:has-text("No logs")');
    const found = [...await violations(page, 'empty list')];
    await page.goto(`${pages.origin}/no-such-page`);
    await page.waitForSelector('.not-found');
    found.push(...await violations(page, 'not-found page'));
    assert.deepEqual(found, []);
  });
});

test('from the keyboard: a dialog keeps Tab inside and gives the focus back; arrows move between rows', async () => {
  await withPage({ bridgeExtra: SETTINGS_BRIDGE, beforeLoad: async ({ gateway }) => {
    for (let k = 0; k < 5; k += 1) await postLog(gateway, { command: `echo ${k}`, risk_level: 'critical' });
  } }, async ({ page }) => {
    await waitConnected(page);
    await page.waitForSelector('tr.log-row');
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return { inDialog: !!el?.closest('[role="dialog"]'), cls: el?.className ?? '', id: el?.getAttribute('data-log-id') };
    });

    await page.focus('button.connect-button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.connect-dialog');
    assert.equal((await focused()).inDialog, true, 'the dialog takes the focus');
    for (let k = 0; k < 12; k += 1) {
      await page.keyboard.press('Tab');
      assert.equal((await focused()).inDialog, true, `Tab ${k + 1} stays in the dialog`);
    }
    for (let k = 0; k < 4; k += 1) {
      await page.keyboard.press('Shift+Tab');
      assert.equal((await focused()).inDialog, true, `Shift+Tab ${k + 1} stays in the dialog`);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('.connect-dialog', { state: 'detached' });
    assert.match((await focused()).cls, /connect-button/);

    // The rows are one tab stop, and the arrow keys walk them.
    const ids = await page.$$eval('tr.log-row', (rows) => rows.map((r) => r.getAttribute('data-log-id')));
    assert.equal(await page.$$eval('tr.log-row[tabindex="0"]', (rows) => rows.length), 1);
    await page.focus('tr.log-row[tabindex="0"]');
    assert.equal((await focused()).id, ids[0]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal((await focused()).id, ids[2]);
    await page.keyboard.press('ArrowUp');
    assert.equal((await focused()).id, ids[1]);
    await page.keyboard.press('End');
    assert.equal((await focused()).id, ids[4]);
    await page.keyboard.press('Home');
    assert.equal((await focused()).id, ids[0]);
    await page.keyboard.press('Tab');
    assert.equal((await focused()).id, null, 'one Tab leaves the rows');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focused()).id, ids[0], 'Shift+Tab comes back to the row last focused');

    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`tr.log-row[data-log-id="${ids[1]}"][aria-expanded="true"]`);
    await page.keyboard.press(' ');
    await page.waitForSelector(`tr.log-row[data-log-id="${ids[1]}"][aria-expanded="false"]`);

    // Deleting a row from the keyboard: the focus goes back to the list, as
    // the button that opened the dialog has gone with its row.
    await page.keyboard.press('Enter');
    await page.focus('.details .delete-button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.delete-dialog');
    assert.equal((await focused()).inDialog, true);
    await page.focus('.delete-dialog .confirm-delete');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.delete-dialog', { state: 'detached' });
    await page.waitForSelector(`tr.log-row[data-log-id="${ids[1]}"]`, { state: 'detached' });
    assert.ok(ids.includes((await focused()).id), 'a listed row has the focus');
  });
});

test('from the keyboard: dialog tabs are one Tab stop that the arrows, Home and End move along', async () => {
  await withPage({ bridgeExtra: SETTINGS_BRIDGE }, async ({ page, pages }) => {
    const state = () => page.evaluate(() => {
      const tabs = [...document.querySelectorAll('.dialog [role="tab"]')];
      const panel = document.querySelector('.dialog [role="tabpanel"]');
      return {
        focused: document.activeElement?.getAttribute('data-tab') ?? null,
        selected: tabs.filter((b) => b.getAttribute('aria-selected') === 'true').map((b) => b.getAttribute('data-tab')),
        tabStops: tabs.filter((b) => b.tabIndex === 0).map((b) => b.getAttribute('data-tab')),
        panelLabel: panel && document.getElementById(panel.getAttribute('aria-labelledby'))?.getAttribute('data-tab'),
      };
    });
    const at = (tab) => ({ focused: tab, selected: [tab], tabStops: [tab], panelLabel: tab });

    await waitConnected(page);
    await page.click('button.connect-button');
    await page.waitForSelector('.connect-dialog');
    // Tab from the close button reaches the selected tab only
    await page.focus('button.connect-close');
    await page.keyboard.press('Tab');
    assert.deepEqual(await state(), at('mcp'));
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await state(), at('claude'));
    await page.waitForSelector('[data-tab-content="claude"] button.setup-button');
    await page.keyboard.press('End');
    assert.deepEqual(await state(), at('rules'));
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await state(), at('mcp'), 'the last tab wraps to the first');
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await state(), at('rules'), 'and the first to the last');
    await page.keyboard.press('Home');
    assert.deepEqual(await state(), at('mcp'));
    // the next Tab leaves the tab row for the panel
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'tabpanel');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.connect-dialog', { state: 'detached' });

    await page.goto(`${pages.origin}/settings`);
    await page.click('.settings-nav button[data-section="ai_analysis"]');
    await page.click('button.usage-button');
    await page.waitForSelector('.usage-dialog');
    await page.focus('.usage-dialog [role="tab"][aria-selected="true"]');
    assert.deepEqual(await state(), at('all'));
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await state(), at('7d'));
    assert.equal(await page.textContent('.usage-total strong'), '$0.00');
  });
});
