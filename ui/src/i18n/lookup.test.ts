import { describe, expect, it } from 'vitest';
import { fillPlaceholders, lookupText, textKeys, translate, TEXTS } from './lookup';
import { chooseLocale } from './locale';

describe('text tables', () => {
  // The risk reasons grow with the rule documents (46 of them now).
  it('both languages have a text for the same 272 keys', () => {
    const enKeys = textKeys(TEXTS.en);
    expect(enKeys).toHaveLength(272);
    expect(textKeys(TEXTS.ja)).toEqual(enKeys);
    for (const key of enKeys) {
      expect(translate('en', key)).not.toBe('');
      expect(translate('ja', key)).not.toBe('');
    }
  });

  it('namespaces come in their fixed order', () => {
    expect(Object.keys(TEXTS.en)).toEqual([
      'dashboard', 'filter', 'columns', 'management', 'risk', 'action', 'details',
      'analysis', 'risk_reason', 'summary', 'connect', 'settings',
    ]);
  });
});

describe('lookupText', () => {
  it.each([
    ['dashboard.total', 'en', 'Total'],
    ['dashboard.total', 'ja', '全体'],
    ['risk.critical', 'ja', '危険'],
    ['settings.usage.period.30d', 'en', 'Past 30 days'],
    // a namespace that exists but a last part that does not
    ['dashboard.nothing', 'en', 'dashboard.nothing'],
    // a key that names a table instead of a text
    ['settings.port', 'en', 'settings.port'],
    ['dashboard.total.more', 'en', 'dashboard.total.more'],
    ['action.', 'en', 'action.'],
    ['', 'en', ''],
    // inherited members of plain objects are not texts
    ['action.constructor', 'en', 'action.constructor'],
    ['__proto__', 'en', '__proto__'],
    ['summary.action.toString', 'ja', 'summary.action.toString'],
  ] as const)('%s in %s', (key, locale, expected) => {
    expect(lookupText(TEXTS[locale], key)).toBe(expected);
  });
});

describe('fillPlaceholders', () => {
  it('replaces only the first occurrence, as plain text', () => {
    expect(fillPlaceholders(translate('en', 'settings.port.conflict'), { port: 43117 })).toBe(
      'Port 43117 is already in use by another process. The MCP server could not start. Try a different port.',
    );
    expect(fillPlaceholders('{a} {a}', { a: '$&' })).toBe('$& {a}');
    expect(fillPlaceholders(translate('ja', 'settings.data_management.logs.confirm_target'), { count: 3 })).toBe(
      '3件のログを対象に削除します。元に戻せません。',
    );
    expect(fillPlaceholders(translate('en', 'settings.data_management.logs.confirm_target'), { count: 3 })).toBe(
      'This will delete 3 log(s). This cannot be undone.',
    );
  });
});

describe('chooseLocale', () => {
  it.each([
    ['en', ['ja-JP'], 'en'],
    ['ja', ['en-US'], 'ja'],
    [null, ['ja-JP', 'en'], 'ja'],
    [null, ['en-US', 'JA'], 'ja'],
    [null, ['en-US'], 'en'],
    [null, [], 'en'],
    ['fr', ['ja'], 'ja'],
    ['JA', ['en'], 'en'],
  ] as const)('stored %s with %j gives %s', (stored, langs, expected) => {
    expect(chooseLocale(stored, langs)).toBe(expected);
  });
});
