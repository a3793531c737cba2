import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/lookup';
import { errorTextOr, firewallFailure, hasFirewallRule, isWindowsBrowser, legalUrl, pagePlatform, platformTextKey, portStateText } from './server';

const en = (k: string) => translate('en', k);

describe('port states', () => {
  it.each([
    ['available', 'Available', 'ok'],
    ['in-use', 'In Use', 'bad'],
    ['started', 'Server started on port 8080', 'ok'],
    ['check-failed', 'Failed to check port', 'warn'],
    ['start-failed', 'Failed to start server', 'bad'],
  ] as const)('%s', (state, text, tone) => {
    expect(portStateText(state, 8080, en)).toEqual({ text, tone });
  });

  it('idle shows nothing', () => {
    expect(portStateText('idle', null, en)).toBeNull();
  });
});

describe('firewall failures', () => {
  it.each([
    ['Failed to open firewall: The operation was canceled by the user. (0x800704C7)', true, 'Administrator approval was canceled. Windows Firewall was not changed.'],
    ['Failed to open firewall: access denied (os error 5)', false, 'Failed to open firewall: access denied (os error 5)'],
    ['', false, 'Failed to update Windows Firewall.'],
    [{ code: 1 }, false, 'Failed to update Windows Firewall.'],
  ])('%j', (reason, canceled, message) => {
    expect(firewallFailure(reason, en)).toEqual({ canceled, message });
  });

  it('falls back when a command has no error text', () => {
    expect(errorTextOr('LAN access is locked', 'x')).toBe('LAN access is locked');
    expect(errorTextOr(undefined, 'Failed to save LAN access setting.')).toBe('Failed to save LAN access setting.');
  });
});

describe('platform and legal pages', () => {
  it.each([
    [{ userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/130', platform: 'Win32' }, true],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', platform: 'Linux x86_64' }, false],
    [{ userAgent: 'Mozilla/5.0', platform: 'Win32' }, true],
    [undefined, false],
  ])('%j is Windows: %s', (nav, windows) => {
    expect(isWindowsBrowser(nav)).toBe(windows);
  });

  it.each([
    [{ userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/130', platform: 'Win32' }, false, true],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', platform: 'Linux x86_64' }, true, true],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', platform: 'Linux x86_64' }, false, false],
    [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', platform: 'MacIntel' }, true, false],
    [undefined, true, false],
  ])('%j inside the program %s offers the firewall rule: %s', (nav, inShell, offered) => {
    expect(hasFirewallRule(nav, inShell)).toBe(offered);
  });

  const WINDOWS = { userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/130', platform: 'Win32' };
  const LINUX = { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', platform: 'Linux x86_64' };
  const MAC = { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', platform: 'MacIntel' };
  it.each([
    [WINDOWS, 'en', 'settings.lan_access.open_firewall', 'Open Windows Firewall'],
    [WINDOWS, 'en', 'settings.always_run.description', 'Start Quillfen with Windows and keep the MCP server running in the background. If disabled, closing Quillfen stops the server and logs cannot be captured.'],
    [MAC, 'en', 'settings.lan_access.close_firewall', 'Close Windows Firewall'],
    [LINUX, 'en', 'settings.lan_access.open_firewall', 'Open port in firewall (ufw)'],
    [LINUX, 'en', 'settings.lan_access.close_firewall', 'Close port in firewall (ufw)'],
    [LINUX, 'en', 'settings.always_run.description', 'Start Quillfen when you log in and keep the MCP server running in the background. If disabled, closing Quillfen stops the server and logs cannot be captured.'],
    [LINUX, 'en', 'settings.lan_access.firewall_failed', 'Failed to update the firewall (ufw).'],
    [LINUX, 'ja', 'settings.lan_access.open_firewall', 'ファイヤーウォール (ufw) でポートを開く'],
    [LINUX, 'ja', 'settings.always_run.description', 'ログイン時にQuillfenとMCPサーバーを自動起動し、バックグラウンドで実行し続けます。オフの場合は、Quillfenを閉じるとサーバーも停止し、ログを取得できません。'],
    [LINUX, 'en', 'settings.lan_access.firewall_opened', 'Firewall opened'],
  ] as const)('%j in %s words %s as %s', (nav, locale, key, text) => {
    expect(translate(locale, platformTextKey(key, pagePlatform(nav)))).toBe(text);
  });

  it('a refused administrator prompt on Linux names the firewall that was left alone', () => {
    const tLinux = (k: string) => en(platformTextKey(k, 'linux'));
    expect(firewallFailure('Failed to open firewall: (0x800704C7)', tLinux).message).toBe('Administrator approval was canceled. The firewall (ufw) was not changed.');
  });

  it.each([
    ['terms', 'en', 'https://quillfen.brantock.dev/terms/'],
    ['privacy', 'ja', 'https://quillfen.brantock.dev/ja/privacy/'],
    ['license', 'ja', 'https://quillfen.brantock.dev/ja/license/'],
  ] as const)('%s in %s', (page, locale, url) => {
    expect(legalUrl(page, locale)).toBe(url);
  });
});
