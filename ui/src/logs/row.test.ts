import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/lookup';
import { actionText, descriptionText, lastSegment, normalizeRow, reasonText, type AgentLog } from './row';

const en = (key: string) => translate('en', key);
const ja = (key: string) => translate('ja', key);

function row(over: Partial<AgentLog>): AgentLog {
  return normalizeRow({ id: 1, timestamp: '2026-01-02T03:04:05.000Z', agent_name: 'Claude', action_type: 'shell_execute', ...over })!;
}

describe('normalizeRow', () => {
  it('keeps only objects with an integer id', () => {
    for (const raw of [null, 'x', [], {}, { id: '5' }, { id: 1.5 }, { id: null }, { id: Number.MAX_VALUE }]) {
      expect(normalizeRow(raw)).toBeNull();
    }
  });

  it('normalises level and type and fills absent members', () => {
    expect(normalizeRow({ id: 7, risk_level: ' Critical ', action_type: ' NOTE', agent_name: 'A', timestamp: 't' })).toEqual({
      id: 7, timestamp: 't', agent_name: 'A', project_root: null, note: null, command: null, output: null,
      risk_level: 'critical', action_type: 'note', matched_pattern: null, archived_at: null,
    });
    expect(normalizeRow({ id: 8 })!.risk_level).toBe('safe');
    expect(normalizeRow({ id: 8 })!.action_type).toBe('');
  });

  it('turns non-text members into text, never markup objects', () => {
    const r = normalizeRow({ id: 9, command: { __html: '<b>x</b>' }, output: 12, note: ['a'] })!;
    expect(r.command).toBe('{"__html":"<b>x</b>"}');
    expect(r.output).toBe('12');
    expect(r.note).toBe('["a"]');
  });
});

describe('lastSegment', () => {
  it.each([
    ['C:\\work\\app\\', 'app'],
    ['/home/u/proj', 'proj'],
    ['/home/u//proj//', 'proj'],
    ['  app  ', 'app'],
    ['', '-'],
    ['   ', '-'],
    ['///', '-'],
    [null, '-'],
    [undefined, '-'],
    ['C:\\work/mixed\\name', 'name'],
  ])('%j gives %j', (path, expected) => {
    expect(lastSegment(path)).toBe(expected);
  });
});

describe('reason and description', () => {
  it.each([
    [{ risk_level: 'critical', matched_pattern: 'Remove-Item -Recurse -Force' }, en, 'May delete files recursively or forcefully, making recovery difficult.'],
    [{ risk_level: 'critical', matched_pattern: 'RM -RF' }, en, 'RM -RF'],
    [{ risk_level: 'warning', matched_pattern: 'some new rule' }, ja, 'some new rule'],
    [{ risk_level: 'critical' }, en, 'No specific reason was recorded because this is an older log or an externally provided safety level.'],
    [{ risk_level: 'warning', matched_pattern: 'git push' }, ja, 'リモートリポジトリへ変更を送信する操作です。'],
    [{ risk_level: 'safe' }, en, 'Executed a shell command'],
    [{ risk_level: 'info', action_type: 'read_file', matched_pattern: 'read .env' }, en, 'Read a file'],
    [{ risk_level: 'safe', action_type: 'telepathy' }, en, 'summary.action.telepathy'],
  ] as const)('%j', (over, t, expected) => {
    expect(descriptionText(row(over as Partial<AgentLog>), t)).toBe(expected);
  });

  it('a label whose key has no text is shown unchanged', () => {
    const missing = (key: string) => key;
    expect(reasonText(row({ risk_level: 'critical', matched_pattern: 'ssh' }), missing)).toBe('ssh');
    expect(reasonText(row({ risk_level: 'safe' }), en)).toBeNull();
  });

  it('action column falls back to the raw type', () => {
    expect(actionText(row({ action_type: 'note' }), ja)).toBe('メモ');
    expect(actionText(row({ action_type: 'custom' }), en)).toBe('custom');
    expect(actionText(row({ action_type: 'constructor' }), en)).toBe('constructor');
  });
});
