import { describe, expect, it, vi } from 'vitest';
import { translate } from '../i18n/lookup';
import { formatCost, formatLastLogTime, formatSize, formatTimestamp } from './format';

describe('formatTimestamp', () => {
  it.each([
    ['2026-03-04T15:06:07.123Z', 'en', '03/04/2026, 03:06:07 PM'],
    ['2026-03-04T15:06:07.123Z', 'ja', '2026/03/04 15:06:07'],
    ['2026-03-04T00:06:07.000Z', 'en', '03/04/2026, 12:06:07 AM'],
    ['not a date', 'en', 'not a date'],
    ['', 'ja', ''],
  ] as const)('%s in %s', (ts, locale, expected) => {
    expect(formatTimestamp(ts, locale, 'UTC')).toBe(expected);
  });

  it('builds one formatter per language and time zone, however many rows it formats', () => {
    const built = vi.spyOn(Intl, 'DateTimeFormat');
    try {
      for (let k = 0; k < 200; k += 1) {
        formatTimestamp(`2026-03-04T15:06:${String(k % 60).padStart(2, '0')}Z`, k % 2 ? 'en' : 'ja', 'Asia/Tokyo');
      }
      expect(built.mock.calls.length).toBeLessThanOrEqual(2);
    } finally {
      built.mockRestore();
    }
  });

  it('an unknown time zone shows the text unchanged', () => {
    expect(formatTimestamp('2026-03-04T15:06:07Z', 'en', 'Not/AZone')).toBe('2026-03-04T15:06:07Z');
    expect(formatTimestamp('2026-03-04T15:06:07Z', 'en', 'Not/AZone')).toBe('2026-03-04T15:06:07Z');
  });
});

describe('formatSize', () => {
  it.each([
    [0, 'en', '0 B'],
    [1023, 'en', '1,023 B'],
    [1024, 'en', '1 KB'],
    [1536, 'en', '1.5 KB'],
    [100 * 1024 * 1024, 'ja', '100 MB'],
    [5 * 1024 ** 4, 'en', '5,120 GB'],
  ] as const)('%d bytes in %s', (bytes, locale, expected) => {
    expect(formatSize(bytes, locale)).toBe(expected);
  });
});

describe('formatLastLogTime', () => {
  const now = Date.parse('2026-05-10T12:00:00.000Z');
  it.each([
    [null, 'en', 'No logs'],
    ['garbage', 'en', 'garbage'],
    ['2026-05-10T11:59:30.000Z', 'en', 'Just now'],
    ['2026-05-10T12:05:00.000Z', 'ja', 'たったいま'],
    ['2026-05-10T11:15:00.000Z', 'en', '45 minutes ago'],
    ['2026-05-10T09:00:00.000Z', 'ja', '3時間前'],
    ['2026-05-01T09:00:00.000Z', 'en', '05/01/2026'],
  ] as const)('%s in %s', (ts, locale, expected) => {
    expect(formatLastLogTime(ts, locale, (k) => translate(locale, k), now)).toBe(expected);
  });
});

describe('formatCost', () => {
  it.each([
    [0, 'en', 'USD', '$0.00'],
    [-1, 'en', 'usd', '$0.00'],
    [0.004, 'en', 'USD', 'Less than $0.01'],
    [0.4, 'ja', 'JPY', '¥1 未満'],
    [1.23456, 'en', 'USD', '$1.23'],
    [12, 'en', ' jpy ', '¥12'],
    // each currency keeps to its own minor units
    [12.3456, 'en', 'JPY', '¥12'],
    [12.3456, 'ja', 'KRW', '₩12'],
    [0.005, 'en', 'BHD', 'Less than BHD\u00a00.010'],
    [12.3456, 'en', 'BHD', 'BHD\u00a012.346'],
    [2, 'en', '', '$2.00'],
  ] as const)('%d in %s %s', (amount, locale, currency, expected) => {
    expect(formatCost(amount, locale, currency)).toBe(expected);
  });
});
