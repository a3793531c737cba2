import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/lookup';
import { composeLoggingRules, loggingRulesVariants } from './logging-rules';

describe('composeLoggingRules', () => {
  it('writes the English section for Claude', () => {
    expect(composeLoggingRules((k) => translate('en', k), 'Claude')).toBe([
      '## Quillfen Logging Rules',
      '',
      '- Use the Quillfen MCP tools as part of the work log when useful.',
      '- Always use "Claude" for `agent_name`.',
      '- Call `log_shell_execute` after running shell commands.',
      '- Call `log_read_file` after reading important files.',
      '- Call `log_note` for investigation note entries and decisions.',
      '- Write log entries in English.',
      '- These logs are for debugging and local audit review.',
    ].join('\n'));
  });

  it('writes the Japanese heading and rules, and a placeholder variant', () => {
    const v = loggingRulesVariants((k) => translate('ja', k));
    expect(v.codex.split('\n')[0]).toBe('## Quillfen ログ記録ルール');
    expect(v.codex.split('\n')[3]).toBe('- `agent_name` には常に "Codex" を使う');
    expect(v.codex.split('\n')[7]).toBe('- ログ内容は日本語で記録する');
    expect(v.placeholder).toContain('"エージェント名"');
    expect(v.claude.endsWith('\n')).toBe(false);
    expect(v.claude.split('\n')).toHaveLength(9);
  });

  it('puts a name containing a placeholder mark in as plain text', () => {
    expect(composeLoggingRules((k) => translate('en', k), '$& {agent_name}')).toContain('"$& {agent_name}"');
  });
});
