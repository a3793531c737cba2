// The version rows and the self-update: reading release manifests, comparing
// versions, and the message shown for each step of a check or an install.
import type { Locale } from '../i18n/lookup';
import { fillPlaceholders } from '../i18n/lookup';

type Translate = (key: string) => string;

export type UpdateState = 'idle' | 'available' | 'current' | 'checked' | 'installing' | 'installed' | 'install-failed' | 'unavailable';

export const DEV_VERSION = 'Dev';
export const LOADING_VERSION = '...';
export const SHELL_CHECK_TIMEOUT_MS = 10000;
export const MANIFEST_TIMEOUT_MS = 8000;
export const VERSION_MISSING = 'Release version is missing';

/** An update found by the shell's updater. */
export interface FoundUpdate {
  version: string;
  body?: unknown;
  rawJson?: unknown;
}

export interface CheckOutcome {
  state: UpdateState;
  latest: string | null;
  note: string | null;
  update: FoundUpdate | null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function stripVersionPrefix(version: string): string {
  const trimmed = version.trim();
  return /^[vV]/.test(trimmed) ? trimmed.slice(1) : trimmed;
}

/** Whether `latest` is newer than `current`, part by part at "." and "-". */
export function isNewerVersion(latest: string, current: string): boolean {
  const l = stripVersionPrefix(latest);
  const c = stripVersionPrefix(current);
  if (l === '' || c === '' || c.toLowerCase() === 'dev') return false;
  const lp = l.split(/[.-]/);
  const cp = c.split(/[.-]/);
  for (let i = 0; i < Math.max(lp.length, cp.length); i += 1) {
    const a = lp[i] ?? '0';
    const b = cp[i] ?? '0';
    // A part that is not a number cannot be ordered: any difference counts as newer.
    if (!/^[0-9]+$/.test(a) || !/^[0-9]+$/.test(b)) return l !== c;
    const na = Number(a);
    const nb = Number(b);
    if (na > nb) return true;
    if (na < nb) return false;
  }
  return false;
}

function firstText(source: Record<string, unknown>, names: string[]): string | null {
  for (const name of names) {
    const value = source[name];
    if (typeof value === 'string' && value.trim() !== '') return value.trim();
  }
  return null;
}

/** The release notes of a manifest for one language, or null. */
export function releaseNotes(manifest: unknown, locale: Locale): string | null {
  if (!isObject(manifest)) return null;
  const byLocale = isObject(manifest.notes_i18n) ? manifest.notes_i18n : isObject(manifest.note_i18n) ? manifest.note_i18n : null;
  if (byLocale) {
    const text = byLocale[locale];
    if (typeof text === 'string' && text.trim() !== '') return text.trim();
  }
  return firstText(manifest, ['notes', 'note', 'body']);
}

/** The version a manifest names, without a leading "v"; throws when it names none. */
export function manifestVersion(manifest: unknown): string {
  const version = isObject(manifest) ? firstText(manifest, ['version', 'tag_name', 'name']) : null;
  if (version === null) throw new Error(VERSION_MISSING);
  return stripVersionPrefix(version);
}

function noNewer(current: string): CheckOutcome {
  return { state: current === DEV_VERSION ? 'checked' : 'current', latest: stripVersionPrefix(current), note: null, update: null };
}

/** Reads the shell updater's answer: null when no newer release exists. */
export function shellCheckOutcome(answer: unknown, current: string, locale: Locale): CheckOutcome {
  if (!isObject(answer) || typeof answer.version !== 'string') return noNewer(current);
  const update: FoundUpdate = { version: answer.version, body: answer.body, rawJson: answer.rawJson };
  const body = typeof answer.body === 'string' && answer.body.trim() !== '' ? answer.body : null;
  const note = releaseNotes(answer.rawJson, locale) ?? body;
  return { state: 'available', latest: stripVersionPrefix(answer.version), note, update };
}

/** Reads a manifest fetched directly (outside the shell): nothing can be installed from it. */
export function manifestCheckOutcome(manifest: unknown, current: string, locale: Locale): CheckOutcome {
  const latest = manifestVersion(manifest);
  const note = releaseNotes(manifest, locale);
  if (isNewerVersion(latest, current)) return { state: 'available', latest, note, update: null };
  return { state: current === DEV_VERSION ? 'checked' : 'current', latest, note, update: null };
}

export interface InstallProgress {
  downloaded: number;
  total: number;
  message: string;
}

/** Follows one download event ("Started", "Progress", anything else). */
export function installProgress(
  progress: InstallProgress,
  event: { event: string; data?: { contentLength?: unknown; chunkLength?: unknown } },
  t: Translate,
): InstallProgress {
  const installing = t('settings.version.installing');
  if (event.event === 'Started') {
    const total = typeof event.data?.contentLength === 'number' && event.data.contentLength > 0 ? event.data.contentLength : 0;
    return { downloaded: 0, total, message: installing };
  }
  if (event.event === 'Progress') {
    const chunk = typeof event.data?.chunkLength === 'number' ? event.data.chunkLength : 0;
    const downloaded = progress.downloaded + chunk;
    if (progress.total <= 0) return { ...progress, downloaded };
    const percent = Math.min(100, Math.round((downloaded / progress.total) * 100));
    return { ...progress, downloaded, message: fillPlaceholders(t('settings.version.install_progress'), { progress: percent }) };
  }
  return { ...progress, message: installing };
}

const STATE_MESSAGES: Partial<Record<UpdateState, string>> = {
  available: 'settings.version.available',
  current: 'settings.version.current_status',
  checked: 'settings.version.checked',
  installed: 'settings.version.installed',
  'install-failed': 'settings.version.install_failed',
  unavailable: 'settings.version.unavailable',
};

/** The message under the version rows; installing shows its progress text. */
export function updateMessage(state: UpdateState, progressMessage: string | null, t: Translate): string | null {
  if (state === 'installing') return progressMessage ?? t('settings.version.installing');
  const key = STATE_MESSAGES[state];
  return key ? t(key) : null;
}
