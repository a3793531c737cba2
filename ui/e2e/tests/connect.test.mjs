import assert from 'node:assert/strict';
import { test } from 'node:test';
import { artifactPath, bridgeCalls, openBridgeGate, setBridgeAnswer, waitBridgeSettled, waitConnected, withPage } from '../harness.mjs';

const openDialog = async (page) => {
  await waitConnected(page);
  await page.click('button.connect-button');
  await page.waitForSelector('.connect-dialog');
};

/** Replaces the clipboard with one that records, or with one that refuses. */
const stubClipboard = (page, refuse) =>
  page.evaluate((refusing) => {
    window.__clipboard = [];
    window.__selectionCopies = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: (text) => (refusing ? Promise.reject(new Error('denied')) : (window.__clipboard.push(text), Promise.resolve())),
      },
    });
    document.addEventListener('copy', () => {
      const area = document.activeElement;
      if (area && area.tagName === 'TEXTAREA') window.__selectionCopies.push(area.value.slice(area.selectionStart, area.selectionEnd));
    });
  }, refuse);

test('the dialog shows the stored port everywhere and copies the current tab', async () => {
  await withPage({}, async ({ page, gateway }) => {
    await openDialog(page);
    const address = `http://127.0.0.1:${gateway.port}/mcp`;
    assert.equal(await page.textContent('[data-copy-block="mcp"] .copy-value'), address);
    assert.equal(await page.textContent('.server-facts'), `Server Name: Quillfen ・ Transport: Streamable HTTP ・ Port: ${gateway.port}`);
    assert.deepEqual(await page.$$eval('.tabs button', (b) => b.map((e) => e.textContent)), ['MCP URL', 'Claude Code', 'Codex', 'Logging Rules']);

    await stubClipboard(page, false);
    await page.click('[data-copy-block="mcp"] .copy-icon');
    await page.waitForSelector('.copy-icon[data-copied="true"]');
    assert.equal(await page.getAttribute('.copy-icon', 'title'), 'Copied');
    assert.equal(await page.textContent('button.copy-current'), 'Copied');
    // the mark goes after two seconds
    await page.waitForSelector('.copy-icon[data-copied="false"]', { timeout: 4000 });
    assert.equal(await page.textContent('button.copy-current'), 'Copy URL');

    await page.click('.tabs button[data-tab="rules"]');
    await page.click('button.copy-current');
    await page.waitForFunction(() => window.__clipboard.length === 2);
    const copied = await page.evaluate(() => window.__clipboard);
    assert.equal(copied[0], address);
    assert.ok(copied[1].startsWith('## Quillfen Logging Rules\n\n- '));
    assert.ok(copied[1].includes('- Always use "Agent Name" for `agent_name`.'));
    assert.equal(await page.textContent('.agent-name-note'),
      '"Agent Name" is a placeholder. Use "Codex" in AGENTS.md for Codex and "Claude" in CLAUDE.md for Claude Code.');

    // a click on the backdrop closes the dialog
    await page.mouse.click(5, 5);
    await page.waitForSelector('.connect-dialog', { state: 'detached' });
  });
});

test('without a usable clipboard the lines are copied through a selection', async () => {
  await withPage({ bridge: null }, async ({ page, gateway }) => {
    await openDialog(page);
    await stubClipboard(page, true);
    await page.click('.tabs button[data-tab="codex"]');
    await page.click('[data-copy-block="codex"] .copy-icon');
    await page.waitForSelector('.copy-icon[data-copied="true"]');
    const copies = await page.evaluate(() => window.__selectionCopies);
    assert.deepEqual(copies, [`[mcp_servers.quillfen]\nurl = "http://127.0.0.1:${gateway.port}/mcp"`]);
    // outside the program the check cannot run, and there is no cause to show
    assert.equal(await page.textContent('.setup-message'), 'Failed to check setup status.');
    assert.equal(await page.isVisible('.setup-cause'), false);
    assert.equal(await page.textContent('button.setup-button'), 'Setup');
  });
});

test('an outdated Claude Code set-up is updated and checked again', async () => {
  await withPage({
    bridgeExtra: {
      check_claude_connection_setup: { value: { state: 'outdated' } },
      setup_claude_connection: { value: null, gate: 'setup' },
      check_codex_connection_setup: { error: 'Failed to read Codex config: denied' },
      setup_codex_connection: { error: 'Failed to write AGENTS.md: denied' },
    },
  }, async ({ page, gateway }) => {
    await openDialog(page);
    await page.click('.tabs button[data-tab="claude"]');
    assert.equal(await page.textContent('[data-copy-block="claude"] .copy-value'),
      `claude mcp add --transport http --scope user quillfen http://127.0.0.1:${gateway.port}/mcp`);
    await page.waitForSelector('button.setup-button:has-text("Update"):not([disabled])');
    const [check] = await bridgeCalls(page, 'check_claude_connection_setup');
    assert.equal(check.port, gateway.port);
    assert.ok(check.loggingRules.includes('- Always use "Claude" for `agent_name`.'));

    await setBridgeAnswer(page, 'check_claude_connection_setup', { value: { state: 'ready' } });
    await page.click('button.setup-button');
    await page.waitForSelector('button.setup-button:has-text("Updating...")');
    await openBridgeGate(page, 'setup');
    await page.waitForSelector('button.setup-button:has-text("Setup Complete")');
    assert.equal(await page.isDisabled('button.setup-button'), true);
    const setups = await bridgeCalls(page, 'setup_claude_connection');
    assert.deepEqual(setups, [{ port: gateway.port, loggingRules: check.loggingRules }]);
    assert.equal((await bridgeCalls(page, 'check_claude_connection_setup')).length, 2);

    // switching back does not check again
    await page.click('.tabs button[data-tab="mcp"]');
    await page.click('.tabs button[data-tab="claude"]');
    assert.equal((await bridgeCalls(page, 'check_claude_connection_setup')).length, 2);

    // Codex: a failed check offers the set-up; a failed set-up shows the
    // generic text, with the cause the command gave under it
    await page.click('.tabs button[data-tab="codex"]');
    await page.waitForSelector('.setup-message');
    assert.equal(await page.textContent('.setup-message'), 'Failed to check setup status.');
    assert.equal(await page.textContent('.setup-cause'), 'Failed to read Codex config: denied');
    const [codexCheck] = await bridgeCalls(page, 'check_codex_connection_setup');
    assert.ok(codexCheck.loggingRules.includes('- Always use "Codex" for `agent_name`.'));
    await page.click('button.setup-button');
    await page.waitForSelector('.setup-message:has-text("Automatic setup failed.")');
    assert.equal(await page.textContent('.setup-cause'), 'Failed to write AGENTS.md: denied');
    assert.equal(await page.textContent('button.setup-button'), 'Setup');
    await page.screenshot({ path: artifactPath('connect-codex.png') });

    await page.click('button.connect-close');
    await page.waitForSelector('.connect-dialog', { state: 'detached' });
  });
});

test('a port changed on the settings page is shown and checked with on the next opening', async () => {
  await withPage({
    bridgeExtra: {
      check_codex_connection_setup: { value: { state: 'ready' } },
      check_port_available: { value: true },
      restart_mcp_server: { value: null },
    },
  }, async ({ page, gateway }) => {
    await openDialog(page);
    await page.click('.tabs button[data-tab="codex"]');
    await page.waitForSelector('button.setup-button:has-text("Setup Complete")');
    await page.click('button.connect-close');

    await page.click('a.header-link:has-text("Settings")');
    await page.click('.settings-nav button[data-section="mcp_server"]');
    await page.fill('input[name="mcp_port"]', '8123');
    await page.click('button.port-check');
    await page.click('button.port-start');
    await page.waitForSelector('[data-port-state="started"]');
    // the program now answers its new port
    await setBridgeAnswer(page, 'get_mcp_port', { value: 8123 });
    await page.click('a.header-link:has-text("Back")');

    await page.click('button.connect-button');
    await page.waitForSelector('.connect-dialog');
    await page.click('.tabs button[data-tab="codex"]');
    await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.cmd === 'check_codex_connection_setup').length === 2);
    assert.equal(await page.textContent('[data-copy-block="codex"] .copy-value'), '[mcp_servers.quillfen]\nurl = "http://127.0.0.1:8123/mcp"');
    assert.ok((await page.textContent('.server-facts')).endsWith('Port: 8123'));
    assert.deepEqual((await bridgeCalls(page, 'check_codex_connection_setup')).map((c) => c.port), [gateway.port, 8123]);

    // a port change while the dialog is open is re-read and checked again
    await page.evaluate(() => {
      localStorage.setItem('mcp_port', '9000');
      window.dispatchEvent(new CustomEvent('mcp-port-changed', { detail: { port: '9000' } }));
    });
    await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.cmd === 'check_codex_connection_setup').length === 3);
    assert.equal((await bridgeCalls(page, 'check_codex_connection_setup')).at(-1).port, 9000);
    assert.ok((await page.textContent('.server-facts')).endsWith('Port: 9000'));
  });
});

test('a port that fails while a check runs stays failed when the late answer comes', async () => {
  await withPage({
    bridgeExtra: { check_claude_connection_setup: { value: { state: 'ready' }, gate: 'check' } },
  }, async ({ page }) => {
    await openDialog(page);
    await page.click('.tabs button[data-tab="claude"]');
    await page.waitForSelector('button.setup-button:has-text("Checking...")');
    await page.evaluate(() => {
      localStorage.setItem('mcp_port', '0');
      window.dispatchEvent(new CustomEvent('mcp-port-changed', { detail: { port: '0' } }));
    });
    await page.waitForSelector('.setup-message:has-text("Failed to check setup status.")');
    // the check of the old port answers "ready" after this
    await openBridgeGate(page, 'check');
    await waitBridgeSettled(page, 'check_claude_connection_setup', 1);
    assert.equal(await page.textContent('.setup-message'), 'Failed to check setup status.');
    assert.equal(await page.textContent('button.setup-button'), 'Setup');
    assert.equal((await bridgeCalls(page, 'check_claude_connection_setup')).length, 1);

    // Escape closes the dialog as it does the others
    await page.keyboard.press('Escape');
    await page.waitForSelector('.connect-dialog', { state: 'detached' });
  });
});
