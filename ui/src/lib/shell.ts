// The shell's own operations (app version, updater, process restart) and the
// settings commands with what they answer outside the program.
import { invoke, isInShell } from './bridge';
import { withTimeout } from '../connect/connect';
import { SHELL_CHECK_TIMEOUT_MS } from '../settings/version';

/** The updater's manifest; its host is a build setting of the program. */
export const RELEASE_MANIFEST_URL = 'https://quillfen.brantock.dev/releases/latest.json';

/** Events of a running download, as the shell reports them on the window. */
export const UPDATER_EVENT = 'quillfen-updater-event';

export async function appVersion(): Promise<string> {
  const version = await invoke<unknown>('shell:app_version');
  if (typeof version !== 'string' || version.trim() === '') throw new Error('no version');
  return version;
}

/** Answers null when no newer release exists, else the update. */
export function updaterCheck(): Promise<unknown> {
  return withTimeout(invoke<unknown>('shell:updater_check', { timeout: SHELL_CHECK_TIMEOUT_MS }), SHELL_CHECK_TIMEOUT_MS, 'Update check timed out');
}

export async function updaterDownloadAndInstall(onEvent: (event: { event: string; data?: Record<string, unknown> }) => void): Promise<void> {
  const listener = (e: Event) => {
    const detail = (e as CustomEvent).detail;
    if (detail && typeof detail.event === 'string') onEvent(detail);
  };
  window.addEventListener(UPDATER_EVENT, listener);
  try {
    await invoke('shell:updater_download_and_install');
  } finally {
    window.removeEventListener(UPDATER_EVENT, listener);
  }
}

export const processRestart = () => invoke('shell:process_restart');

/** Commands whose answer outside the program is a fixed value instead of a failure. */
export async function invokeOr<T>(cmd: string, args: Record<string, unknown>, outside: T): Promise<unknown> {
  if (!isInShell()) return outside;
  return invoke<unknown>(cmd, args);
}
