import { describe, expect, it, vi } from 'vitest';
import { translate } from '../i18n/lookup';
import {
  agentNameNote, checkAnswerState, claudeCommandLine, codexConfig, mcpAddress, serverFacts,
  failureCause, setupButtonDisabled, setupButtonLabelKey, withTimeout,
} from './connect';

const en = (k: string) => translate('en', k);

describe('connect values', () => {
  it('builds every line from the stored port', () => {
    expect(mcpAddress('43117')).toBe('http://127.0.0.1:43117/mcp');
    expect(claudeCommandLine('43117')).toBe('claude mcp add --transport http --scope user quillfen http://127.0.0.1:43117/mcp');
    expect(codexConfig('43117').split('\n')).toEqual(['[mcp_servers.quillfen]', 'url = "http://127.0.0.1:43117/mcp"']);
    expect(serverFacts(en, '8080')).toBe('Server Name: Quillfen ・ Transport: Streamable HTTP ・ Port: 8080');
  });

  it('fills the agent-name note in both languages', () => {
    expect(agentNameNote(en)).toBe('"Agent Name" is a placeholder. Use "Codex" in AGENTS.md for Codex and "Claude" in CLAUDE.md for Claude Code.');
    expect(agentNameNote((k) => translate('ja', k))).toContain('"エージェント名" はプレースホルダーです。');
  });
});

describe('set-up button', () => {
  it.each([
    ['unknown', 'idle', 'connect.modal.checking_setup', true],
    ['checking', 'idle', 'connect.modal.checking_setup', true],
    ['ready', 'idle', 'connect.modal.setup_done', true],
    ['outdated', 'idle', 'connect.modal.update_setup', false],
    ['failed', 'idle', 'connect.modal.setup', false],
    ['missing', 'idle', 'connect.modal.setup', false],
    ['outdated', 'updating', 'connect.modal.updating_setup', true],
    ['failed', 'setting-up', 'connect.modal.setting_up', true],
  ] as const)('state %s, action %s reads %s', (state, action, key, disabled) => {
    expect(setupButtonLabelKey(state, action)).toBe(key);
    expect(setupButtonDisabled(state, action)).toBe(disabled);
  });

  it.each([
    // a command rejects with its error text
    ['Claude Code CLI was not found on PATH', 'Claude Code CLI was not found on PATH'],
    ['  Failed to write settings: denied\n', 'Failed to write settings: denied'],
    [new Error('Setup check timed out'), 'Setup check timed out'],
    // failures that carry no cause of their own
    ['', null],
    [new Error(''), null],
    ['Quillfen invoke bridge is not available', null],
    [undefined, null],
  ])('the cause of %j is %j', (reason, cause) => {
    expect(failureCause(reason)).toBe(cause);
  });
});

describe('check answers', () => {
  it.each([
    [{ state: 'ready' }, 'ready'],
    [{ state: 'outdated', extra: 1 }, 'outdated'],
    [{ state: 'something-new' }, 'something-new'],
  ])('%j gives %s', (answer, state) => {
    expect(checkAnswerState(answer)).toBe(state);
  });

  it.each([[null], ['ready'], [{}], [{ state: 3 }]])('%j names no state', (answer) => {
    expect(checkAnswerState(answer)).toBeNull();
  });

  it('times out a check that does not answer and ignores its late answer', async () => {
    vi.useFakeTimers();
    try {
      let answer: (v: string) => void = () => {};
      const slow = withTimeout(new Promise<string>((r) => { answer = r; }), 8000, 'Setup check timed out');
      const outcome = slow.then((v) => `ok ${v}`, (e: Error) => e.message);
      await vi.advanceTimersByTimeAsync(7999);
      answer('late?');
      await vi.advanceTimersByTimeAsync(0);
      expect(await outcome).toBe('ok late?');

      const never = withTimeout(new Promise<string>(() => {}), 8000, 'Setup check timed out').catch((e: Error) => e.message);
      await vi.advanceTimersByTimeAsync(8000);
      expect(await never).toBe('Setup check timed out');
    } finally {
      vi.useRealTimers();
    }
  });
});
