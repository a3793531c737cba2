// The MCP server section's rules: the port states and their texts, the
// firewall failures, and where the legal pages live.
import type { Locale } from '../i18n/lookup';
import { fillPlaceholders } from '../i18n/lookup';
import { failureText } from '../lib/bridge';

type Translate = (key: string) => string;

export type PortState = 'idle' | 'checking' | 'available' | 'in-use' | 'starting' | 'started' | 'check-failed' | 'start-failed';

/** The text beside the port buttons and its tone; null shows nothing. */
export function portStateText(state: PortState, startedPort: number | null, t: Translate): { text: string; tone: string } | null {
  switch (state) {
    case 'available':
      return { text: t('settings.port.available'), tone: 'ok' };
    case 'in-use':
      return { text: t('settings.port.in_use'), tone: 'bad' };
    case 'starting':
      return { text: t('settings.port.starting'), tone: '' };
    case 'started':
      return { text: fillPlaceholders(t('settings.port.started'), { port: startedPort ?? '' }), tone: 'ok' };
    case 'check-failed':
      return { text: t('settings.port.check_failed'), tone: 'warn' };
    case 'start-failed':
      return { text: t('settings.port.start_failed'), tone: 'bad' };
    default:
      return null;
  }
}

/** The user declined the administrator prompt of the elevated firewall helper. */
export const ELEVATION_CANCELED = '0x800704C7';

export type FirewallFailure = { canceled: true; message: string } | { canceled: false; message: string };

export function firewallFailure(reason: unknown, t: Translate): FirewallFailure {
  const text = failureText(reason);
  if (text.includes(ELEVATION_CANCELED)) return { canceled: true, message: t('settings.lan_access.admin_approval_canceled') };
  return { canceled: false, message: text !== '' ? text : t('settings.lan_access.firewall_failed') };
}

/** A command's own error text when it has one, else the fallback text. */
export function errorTextOr(reason: unknown, fallback: string): string {
  const text = failureText(reason);
  return text !== '' ? text : fallback;
}

/** The firewall rule exists on Windows; the page asks its browser. */
export function isWindowsBrowser(nav: { userAgent?: string; platform?: string } | undefined): boolean {
  if (!nav) return false;
  return /Windows/i.test(nav.userAgent ?? '') || /^Win/i.test(nav.platform ?? '');
}

export type PagePlatform = 'windows' | 'linux' | 'other';

/** The system the program runs on, as the page's browser reports it. */
export function pagePlatform(nav: { userAgent?: string; platform?: string } | undefined): PagePlatform {
  if (isWindowsBrowser(nav)) return 'windows';
  if (nav && (/Linux/i.test(nav.userAgent ?? '') || /Linux/i.test(nav.platform ?? ''))) return 'linux';
  return 'other';
}

// Texts that name what the program does on Windows (the Windows Firewall,
// starting with Windows); the Linux build does it differently (a ufw rule,
// the autostart entry at login) and says so with texts of its own, kept under
// "settings.linux." with the rest of the key unchanged.
const LINUX_TEXTS = new Set([
  'settings.always_run.description',
  'settings.lan_access.open_firewall',
  'settings.lan_access.close_firewall',
  'settings.lan_access.admin_approval_canceled',
  'settings.lan_access.firewall_failed',
]);

/** The key of a settings text as this platform words it. */
export function platformTextKey(key: string, platform: PagePlatform): string {
  return platform === 'linux' && LINUX_TEXTS.has(key) ? `settings.linux.${key.slice('settings.'.length)}` : key;
}

/**
 * Whether the page offers the firewall rule: on Windows, and inside the
 * Linux program, which keeps the rule in the system firewall (ufw).
 */
export function hasFirewallRule(nav: { userAgent?: string; platform?: string } | undefined, inShell: boolean): boolean {
  if (isWindowsBrowser(nav)) return true;
  if (!nav || !inShell) return false;
  return /Linux/i.test(nav.userAgent ?? '') || /Linux/i.test(nav.platform ?? '');
}

export type LegalPage = 'terms' | 'privacy' | 'license';
export const LEGAL_PAGES: readonly LegalPage[] = ['terms', 'privacy', 'license'];
const SITE = 'https://quillfen.brantock.dev';

export function legalUrl(page: LegalPage, locale: Locale): string {
  return `${SITE}${locale === 'ja' ? '/ja' : ''}/${page}/`;
}
