// What the connect dialog shows and how its automatic set-up reads: the
// addresses and configuration lines built from the stored port, the server
// facts line, and the set-up button's label and state.
import { fillPlaceholders } from '../i18n/lookup';
import { failureText } from '../lib/bridge';

type Translate = (key: string) => string;

export type ConnectTab = 'mcp' | 'claude' | 'codex' | 'rules';
export const CONNECT_TABS: readonly ConnectTab[] = ['mcp', 'claude', 'codex', 'rules'];

/** "unknown", "checking", "ready", "outdated", "failed" or any other text a check answers. */
export type SetupState = string;
export type SetupAction = 'idle' | 'setting-up' | 'updating';

export const CHECK_TIMEOUT_MS = 8000;
export const CHECK_TIMED_OUT = 'Setup check timed out';
export const COPIED_MARK_MS = 2000;

export function mcpAddress(port: string): string {
  return `http://127.0.0.1:${port}/mcp`;
}

export function claudeCommandLine(port: string): string {
  return `claude mcp add --transport http --scope user quillfen ${mcpAddress(port)}`;
}

export function codexConfig(port: string): string {
  return `[mcp_servers.quillfen]\nurl = "${mcpAddress(port)}"`;
}

export function serverFacts(t: Translate, port: string): string {
  return [
    `${t('connect.modal.server_name')}: Quillfen`,
    `${t('connect.modal.transport')}: Streamable HTTP`,
    `${t('connect.modal.port')}: ${port}`,
  ].join(' ・ ');
}

export function agentNameNote(t: Translate): string {
  return fillPlaceholders(t('connect.modal.logging_rule_agent_name_note'), {
    agent_name_placeholder: t('connect.modal.logging_rule_agent_name_placeholder'),
    codex_agent_name: 'Codex',
    claude_agent_name: 'Claude',
  });
}

export function setupButtonLabelKey(state: SetupState, action: SetupAction): string {
  if (action === 'setting-up') return 'connect.modal.setting_up';
  if (action === 'updating') return 'connect.modal.updating_setup';
  if (state === 'checking') return 'connect.modal.checking_setup';
  if (state === 'ready') return 'connect.modal.setup_done';
  if (state === 'outdated') return 'connect.modal.update_setup';
  if (state === 'unknown') return 'connect.modal.checking_setup';
  return 'connect.modal.setup';
}

export function setupButtonDisabled(state: SetupState, action: SetupAction): boolean {
  return state === 'unknown' || state === 'checking' || state === 'ready' || action !== 'idle';
}

/**
 * What a failed check or set-up gives as its cause, shown under the generic
 * text: the command's own error text (a CLI that was not found, a file that
 * could not be written) or the time-out; null when the failure carries none.
 */
export function failureCause(reason: unknown): string | null {
  const text = failureText(reason).trim();
  return text === '' ? null : text;
}

/** Rejects with `message` when `work` has not settled within `ms`; a later answer is ignored. */
export function withTimeout<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (reason) => {
        clearTimeout(timer);
        reject(reason);
      },
    );
  });
}

/** The state named by a check's answer; null for an answer without a text state, which counts as a failure. */
export function checkAnswerState(answer: unknown): string | null {
  if (answer !== null && typeof answer === 'object' && typeof (answer as { state?: unknown }).state === 'string') {
    return (answer as { state: string }).state;
  }
  return null;
}
