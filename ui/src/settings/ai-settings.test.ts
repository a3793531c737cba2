import { describe, expect, it } from 'vitest';
import { getByokProvider } from '../lib/byok';
import {
  CURRENCIES, formatTokens, headlinePeriod, isCurrencyCode, keyPlaceholder, modelGroups,
  normalizeExchangeRateSettings, normalizeUsageSummary, typedCurrency, zeroUsageSummary,
} from './ai-settings';

describe('exchange-rate settings', () => {
  it.each([
    [null, { api_key: '', display_currency: 'USD', key_exists: false, key_length: 0 }],
    [{ display_currency: ' eur ', key_exists: true, key_length: 24, api_key: 'leak' }, { api_key: '', display_currency: 'EUR', key_exists: true, key_length: 24 }],
    [{ display_currency: 'EURO', key_exists: 'true', key_length: -3 }, { api_key: '', display_currency: 'USD', key_exists: false, key_length: 0 }],
    [{ display_currency: 'E1R' }, { api_key: '', display_currency: 'USD', key_exists: false, key_length: 0 }],
  ])('%j', (answer, expected) => {
    expect(normalizeExchangeRateSettings(answer)).toEqual(expected);
  });

  it.each([
    [' eur', 'EUR', true],
    ['eu', 'EU', false],
    ['jpy1', 'JPY1', false],
  ])('typing %j keeps %j (code: %s)', (input, kept, code) => {
    expect(typedCurrency(input)).toBe(kept);
    expect(isCurrencyCode(kept)).toBe(code);
  });

  it('suggests 38 currencies, USD first', () => {
    expect(CURRENCIES).toHaveLength(38);
    expect(CURRENCIES[0]).toBe('USD');
    expect(CURRENCIES.at(-1)).toBe('VND');
  });
});

describe('key boxes', () => {
  it.each([
    [{ api_key: '', key_exists: true, key_length: 51 }, false, '•'.repeat(51)],
    [{ api_key: '', key_exists: true, key_length: 5 }, false, '•'.repeat(8)],
    [{ api_key: 'typed', key_exists: true, key_length: 51 }, false, 'sk-...'],
    [{ api_key: '', key_exists: false, key_length: 0 }, false, 'sk-...'],
    [{ api_key: '', key_exists: true, key_length: 51 }, true, 'Encrypted keys cannot be displayed'],
  ])('%j revealing %s', (entry, revealing, expected) => {
    expect(keyPlaceholder(entry, 'sk-...', revealing, 'Encrypted keys cannot be displayed')).toBe(expected);
  });

  it('groups models high, mid, low and leaves out empty groups', () => {
    expect(modelGroups(getByokProvider('anthropic')).map((g) => g.category)).toEqual(['high', 'mid']);
    expect(modelGroups(getByokProvider('gemini')).map((g) => g.labelKey)).toEqual([
      'settings.model_category.high', 'settings.model_category.mid', 'settings.model_category.low',
    ]);
  });
});

describe('usage summary', () => {
  it('reads an answer and picks the "all" period, else the first', () => {
    const summary = normalizeUsageSummary({
      display_currency: 'JPY',
      exchange_error: '',
      periods: [
        { period_id: '7d', estimated_cost: 1, providers: [{ provider_id: 'openai', input_tokens: 12.7 }] },
        { period_id: 'all', estimated_cost: 5, providers: 'bad' },
      ],
    });
    expect(summary.exchange_error).toBeNull();
    expect(summary.periods[0].providers[0]).toMatchObject({ provider_id: 'openai', input_tokens: 12.7, output_tokens: 0 });
    expect(headlinePeriod(summary)?.period_id).toBe('all');
    expect(headlinePeriod({ ...summary, periods: summary.periods.slice(0, 1) })?.period_id).toBe('7d');
    expect(headlinePeriod({ ...summary, periods: [] })).toBeNull();
    expect(() => normalizeUsageSummary('nope')).toThrow();
  });

  it('outside the program uses a zero summary', () => {
    const zero = zeroUsageSummary();
    expect(zero.periods.map((p) => p.period_id)).toEqual(['all', '30d', '7d']);
    expect(zero.periods[1].providers.map((p) => p.provider_label)).toEqual(['OpenAI', 'Claude', 'Gemini']);
  });

  it.each([[1234567.9, '1,234,567'], [0, '0']])('%d tokens read %s', (count, text) => {
    expect(formatTokens(count)).toBe(text);
  });
});
