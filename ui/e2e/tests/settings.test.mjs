import assert from 'node:assert/strict';
import { test } from 'node:test';
import { artifactPath, bridgeCalls, openBridgeGate, setBridgeAnswer, waitBridgeSettled, withPage } from '../harness.mjs';

const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36 Edg/130.0';
const CANCELED = 'Failed to open Windows Firewall: The operation was canceled by the user. (0x800704C7)';

const serverSection = async (page) => {
  await page.click('.settings-nav button[data-section="mcp_server"]');
  await page.waitForSelector('[data-block="port"]');
};

test('the settings page opens on General and switches the language at once', async () => {
  await withPage({ path: '/settings', bridgeExtra: { 'shell:app_version': { value: '0.9.0' } } }, async ({ page }) => {
    await page.waitForSelector('[data-field="current-version"]:has-text("v0.9.0")');
    assert.deepEqual(await page.$$eval('.settings-nav button', (b) => b.map((e) => e.textContent)), ['General', 'MCP Server', 'AI Analysis', 'Data']);
    assert.equal(await page.getAttribute('.settings-nav button[data-section="general"]', 'aria-current'), 'page');
    assert.equal(await page.textContent('[data-field="latest-version"]'), 'Not checked');

    await page.click('button:has-text("日本語")');
    await page.waitForSelector('text=表示言語');
    assert.deepEqual(await page.$$eval('.settings-nav button', (b) => b.map((e) => e.textContent)), ['一般', 'MCPサーバー', 'AI分析', 'データ']);
    assert.equal(await page.textContent('[data-field="latest-version"]'), '未確認');
    assert.equal(await page.evaluate(() => localStorage.getItem('locale')), 'ja');
    assert.deepEqual((await bridgeCalls(page, 'set_app_locale')).map((a) => a.locale), ['en', 'ja']);

    // the updater of this build refuses: the check reports that it could not check
    await page.click('button.check-update');
    await page.waitForSelector('.update-unavailable');
    assert.equal(await page.textContent('.update-unavailable'), '最新版を確認できませんでした。時間をおいて再度お試しください。');
  });
});

test('a port change is stored at once, checked and started, and the notices go away', async () => {
  await withPage({
    path: '/settings',
    bridgeExtra: {
      get_port_conflict: { value: 43117 },
      get_startup_error: { value: 'Failed to bind 127.0.0.1:43117' },
      get_always_run_mcp_server: { value: false },
      get_lan_access: { value: false },
      check_port_available: { value: true },
      restart_mcp_server: { value: null, gate: 'restart' },
    },
  }, async ({ page, gateway }) => {
    await serverSection(page);
    await page.waitForSelector('.port-conflict');
    assert.equal(await page.textContent('.port-conflict'), 'Port 43117 is already in use by another process. The MCP server could not start. Try a different port.');
    assert.equal(await page.textContent('.startup-error'), 'Failed to bind 127.0.0.1:43117');
    assert.equal(await page.inputValue('input[name="mcp_port"]'), String(gateway.port));

    await page.evaluate(() => {
      window.__portEvents = [];
      window.addEventListener('mcp-port-changed', (e) => window.__portEvents.push(e.detail.port));
    });
    // "0" is stored as typed, and Check refuses it without a command
    await page.fill('input[name="mcp_port"]', '0');
    assert.equal(await page.evaluate(() => localStorage.getItem('mcp_port')), '0');
    await page.click('button.port-check');
    await page.waitForSelector('[data-port-state="check-failed"]');
    assert.equal(await page.textContent('.port-message'), 'Failed to check port');
    assert.equal((await bridgeCalls(page, 'check_port_available')).length, 0);

    await page.fill('input[name="mcp_port"]', '8123');
    assert.equal(await page.evaluate(() => localStorage.getItem('mcp_port')), '8123');
    assert.deepEqual(await page.evaluate(() => window.__portEvents), ['0', '8123']);
    assert.equal(await page.isVisible('.port-message'), false);
    await page.click('button.port-check');
    await page.waitForSelector('[data-port-state="available"]');
    assert.deepEqual(await bridgeCalls(page, 'check_port_available'), [{ port: 8123 }]);

    await page.click('button.port-start');
    await page.waitForSelector('[data-port-state="starting"]');
    await openBridgeGate(page, 'restart');
    await page.waitForSelector('[data-port-state="started"]');
    assert.equal(await page.textContent('.port-status'), 'Server started on port 8123');
    assert.deepEqual(await bridgeCalls(page, 'restart_mcp_server'), [{ port: 8123 }]);
    assert.equal(await page.isVisible('.port-conflict'), false);
    assert.equal(await page.isVisible('.startup-error'), false);

    // a port in use offers no start
    await setBridgeAnswer(page, 'check_port_available', { value: false });
    await page.click('button.port-check');
    await page.waitForSelector('[data-port-state="in-use"]');
    assert.equal(await page.isVisible('button.port-start'), false);
  });
});

test('a check answers only for the port it asked about; Start uses the port found free', async () => {
  await withPage({
    path: '/settings',
    bridgeExtra: {
      get_port_conflict: { value: null },
      get_startup_error: { value: null },
      get_always_run_mcp_server: { value: false },
      get_lan_access: { value: false },
      check_port_available: { value: true, gate: 'check' },
      restart_mcp_server: { value: null },
    },
  }, async ({ page }) => {
    await serverSection(page);
    await page.fill('input[name="mcp_port"]', '50001');
    await page.click('button.port-check');
    await page.waitForSelector('button.port-check:text-is("...")');
    // typed while the check of 50001 runs: its late "available" is not about 50002
    await page.fill('input[name="mcp_port"]', '50002');
    await openBridgeGate(page, 'check');
    await waitBridgeSettled(page, 'check_port_available', 1);
    assert.equal(await page.isVisible('[data-port-state="available"]'), false);
    assert.equal(await page.isVisible('button.port-start'), false);

    await page.click('button.port-check');
    await page.waitForSelector('button.port-start');
    assert.deepEqual(await bridgeCalls(page, 'check_port_available'), [{ port: 50001 }, { port: 50002 }]);
    // a port typed after the check takes Start away again
    await page.fill('input[name="mcp_port"]', '50003');
    assert.equal(await page.isVisible('button.port-start'), false);
    await page.fill('input[name="mcp_port"]', '50002');
    await page.click('button.port-check');
    await page.click('button.port-start');
    await page.waitForSelector('[data-port-state="started"]');
    assert.deepEqual(await bridgeCalls(page, 'restart_mcp_server'), [{ port: 50002 }]);
  });
});

test('LAN access and the firewall buttons call their commands; a declined prompt is no failure', async () => {
  await withPage({
    path: '/settings',
    userAgent: WINDOWS_UA,
    bridgeExtra: {
      get_always_run_mcp_server: { value: false },
      get_port_conflict: { value: null },
      get_startup_error: { value: null },
      get_lan_access: { value: false },
      set_lan_access: { value: true },
      get_local_lan_url: { value: 'http://192.168.1.20:43117/mcp' },
      get_windows_firewall_enabled: { value: false },
      open_windows_firewall: { error: CANCELED, gate: 'prompt' },
      close_windows_firewall: { error: CANCELED },
    },
  }, async ({ page, gateway }) => {
    await serverSection(page);
    await page.waitForSelector('input[name="lan_access"]:not([disabled])');
    assert.equal(await page.isVisible('.lan-details'), false);

    await page.check('input[name="lan_access"]');
    await page.waitForSelector('.lan-url:has-text("http://192.168.1.20:43117/mcp")');
    assert.deepEqual(await bridgeCalls(page, 'set_lan_access'), [{ enabled: true }]);
    assert.deepEqual((await bridgeCalls(page, 'get_local_lan_url')).at(-1), { port: gateway.port });
    assert.deepEqual((await bridgeCalls(page, 'get_windows_firewall_enabled')).at(-1), { port: gateway.port });

    await page.click('button.firewall-open');
    await page.waitForSelector('button.firewall-open:has-text("Opening...")');
    await openBridgeGate(page, 'prompt');
    await page.waitForSelector('.firewall-status');
    assert.equal(await page.textContent('.firewall-status'), 'Administrator approval was canceled. Windows Firewall was not changed.');
    assert.equal(await page.isDisabled('button.firewall-open'), false);
    assert.equal(await page.textContent('button.firewall-open'), 'Open Windows Firewall');
    assert.deepEqual(await bridgeCalls(page, 'open_windows_firewall'), [{ port: gateway.port }]);

    await setBridgeAnswer(page, 'open_windows_firewall', { value: null });
    await page.click('button.firewall-open');
    await page.waitForSelector('button.firewall-close');
    assert.equal(await page.textContent('.firewall-status'), 'Firewall opened');

    await page.click('button.firewall-close');
    await page.waitForSelector('.firewall-status:has-text("Administrator approval was canceled.")');
    assert.equal(await page.isDisabled('button.firewall-close'), false);
    assert.deepEqual(await bridgeCalls(page, 'close_windows_firewall'), [{}]);

    await setBridgeAnswer(page, 'close_windows_firewall', { error: 'Failed to close Windows Firewall: rule is locked' });
    await page.click('button.firewall-close');
    await page.waitForSelector('.firewall-status.tone-bad');
    assert.equal(await page.textContent('.firewall-status'), 'Failed to close Windows Firewall: rule is locked');
    await page.screenshot({ path: artifactPath('settings-lan.png') });
  });
});

test('failed saves put the boxes back and say why', async () => {
  await withPage({
    path: '/settings',
    bridgeExtra: {
      get_always_run_mcp_server: { value: true },
      set_always_run_mcp_server: { error: 'Failed to write settings: disk full' },
      get_port_conflict: { value: null },
      get_startup_error: { value: null },
      get_lan_access: { value: false },
      set_lan_access: { error: 'Failed to write settings: disk full' },
      get_local_lan_url: { value: null },
    },
  }, async ({ page }) => {
    await serverSection(page);
    await page.waitForSelector('input[name="always_run"]:checked:not([disabled])');
    await page.uncheck('input[name="always_run"]').catch(() => {});
    await page.waitForSelector('[data-block="always-run"] .settings-error');
    assert.equal(await page.textContent('[data-block="always-run"] .settings-error'), 'Failed to save MCP server setting.');
    assert.equal(await page.isChecked('input[name="always_run"]'), true);
    assert.deepEqual(await bridgeCalls(page, 'set_always_run_mcp_server'), [{ enabled: false }]);

    await page.check('input[name="lan_access"]').catch(() => {});
    await page.waitForSelector('.lan-error');
    assert.equal(await page.textContent('.lan-error'), 'Failed to write settings: disk full');
    assert.equal(await page.isChecked('input[name="lan_access"]'), false);
    // outside Windows there are no firewall buttons
    assert.equal(await page.isVisible('.firewall-button'), false);
  });
});

test('a found update shows its notes, installs and restarts the program', async () => {
  await withPage({
    path: '/settings',
    bridgeExtra: {
      'shell:app_version': { value: '0.9.0' },
      'shell:updater_check': { value: { version: 'v0.10.0', body: 'Body text', rawJson: { notes_i18n: { en: 'Faster lists\nFewer clicks' } } } },
      'shell:updater_download_and_install': { value: null, gate: 'install' },
      'shell:process_restart': { value: null },
    },
  }, async ({ page }) => {
    await page.click('button.check-update:not([disabled])');
    await page.waitForSelector('.update-available');
    assert.equal(await page.textContent('[data-field="latest-version"]'), 'v0.10.0');
    assert.equal(await page.textContent('.update-available'), 'A newer version is available.');
    assert.equal(await page.innerText('.release-note'), 'Faster lists\nFewer clicks');

    await page.click('button.install-update');
    await page.waitForSelector('.update-installing');
    await openBridgeGate(page, 'install');
    await page.waitForSelector('.update-installed');
    assert.equal(await page.textContent('.update-installed'), 'Update installed. Restart Quillfen to apply it.');
    assert.equal(await page.isVisible('button.install-update'), false);
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'shell:process_restart'));
  });
});

test('on Linux the firewall rule can be opened and closed even when its state cannot be read, in the words of the Linux build', async () => {
  await withPage({
    path: '/settings',
    bridgeExtra: {
      get_always_run_mcp_server: { value: false },
      get_port_conflict: { value: null },
      get_startup_error: { value: null },
      get_lan_access: { value: true },
      get_local_lan_url: { value: 'http://192.168.1.20:43117/mcp' },
      get_windows_firewall_enabled: { error: 'Failed to read the firewall state: ERROR: You need to be root to run this script' },
      close_windows_firewall: { value: null },
    },
  }, async ({ page }) => {
    await serverSection(page);
    await page.waitForSelector('.firewall-unknown');
    assert.equal(await page.textContent('.firewall-unknown'),
      'The state of the firewall rule could not be read. Open or close it as needed; both ask for administrator approval.');
    assert.equal(await page.isDisabled('button.firewall-open'), false);
    assert.equal(await page.isDisabled('button.firewall-close'), false);
    // this browser reports Linux: the texts name ufw and the start at login
    assert.equal(await page.textContent('button.firewall-open'), 'Open port in firewall (ufw)');
    assert.equal(await page.textContent('button.firewall-close'), 'Close port in firewall (ufw)');
    assert.match(await page.textContent('[data-block="always-run"] .settings-hint'), /^Start Quillfen when you log in /);
    await page.click('.settings-nav button[data-section="general"]');
    await page.click('button:has-text("日本語")');
    await serverSection(page);
    await page.waitForSelector('.firewall-unknown');
    assert.equal(await page.textContent('button.firewall-open'), 'ファイヤーウォール (ufw) でポートを開く');
    assert.equal(await page.textContent('button.firewall-close'), 'ファイヤーウォール (ufw) でポートを閉じる');
    assert.match(await page.textContent('[data-block="always-run"] .settings-hint'), /^ログイン時に/);
    assert.equal(await page.textContent('.firewall-unknown'),
      'ファイヤーウォールのルールの状態を読み取れませんでした。必要に応じて開くか閉じてください。どちらも管理者権限の承認が必要です。');

    await page.click('button.firewall-close');
    await page.waitForSelector('.firewall-status:has-text("ファイヤーウォールを閉じました")');
    assert.deepEqual(await bridgeCalls(page, 'close_windows_firewall'), [{}]);
    assert.equal(await page.isVisible('.firewall-unknown'), false);
    assert.equal(await page.isVisible('button.firewall-close'), false);
    assert.ok(await page.isVisible('button.firewall-open'));
  });
});

test('outside the program the LAN-access failure is told in the page language', async () => {
  await withPage({ path: '/settings', bridge: null, locale: 'ja', userAgent: WINDOWS_UA }, async ({ page }) => {
    await serverSection(page);
    await page.waitForSelector('input[name="lan_access"]:not([disabled])');
    await page.check('input[name="lan_access"]').catch(() => {});
    await page.waitForSelector('.lan-error');
    assert.equal(await page.textContent('.lan-error'), 'LAN内アクセス設定の保存に失敗しました。');
    assert.equal(await page.isChecked('input[name="lan_access"]'), false);
  });
});
