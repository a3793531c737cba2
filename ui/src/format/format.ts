// Locale-aware texts for times, sizes and costs.
import type { Locale } from '../i18n/lookup';
import { fillPlaceholders } from '../i18n/lookup';

type Translate = (key: string) => string;

// Building an Intl.DateTimeFormat costs far more than formatting with one, and
// the list formats every row it shows: one formatter is kept per language and
// time zone. The zones come from the page's callers, so the cache stays small;
// it is still bounded, dropping the oldest entry when full.
const TIME_FORMAT_LIMIT = 16;
const timeFormats = new Map<string, Intl.DateTimeFormat>();

function timeFormat(locale: Locale, timeZone: string | undefined): Intl.DateTimeFormat {
  const key = `${locale}|${timeZone ?? ''}`;
  const kept = timeFormats.get(key);
  if (kept) return kept;
  const format = locale === 'ja'
    ? new Intl.DateTimeFormat('ja-JP', {
      year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false, timeZone,
    })
    : new Intl.DateTimeFormat('en-US', {
      year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: true, timeZone,
    });
  if (timeFormats.size >= TIME_FORMAT_LIMIT) timeFormats.delete(timeFormats.keys().next().value as string);
  timeFormats.set(key, format);
  return format;
}

/** A row's time in local time; a text that is not a date is shown unchanged. */
export function formatTimestamp(timestamp: string, locale: Locale, timeZone?: string): string {
  const date = new Date(timestamp);
  if (timestamp.trim() === '' || Number.isNaN(date.getTime())) return timestamp;
  try {
    return timeFormat(locale, timeZone).format(date);
  } catch {
    return timestamp;
  }
}

function numberLocale(locale: Locale): string {
  return locale === 'ja' ? 'ja-JP' : 'en-US';
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'];

/** A byte count divided down by 1024 to B, KB, MB or GB. */
export function formatSize(bytes: number, locale: Locale): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : 1;
  const text = new Intl.NumberFormat(numberLocale(locale), { maximumFractionDigits: digits }).format(value);
  return `${text} ${SIZE_UNITS[unit]}`;
}

/** How long ago the newest record was made. */
export function formatLastLogTime(timestamp: string | null, locale: Locale, t: Translate, now = Date.now()): string {
  if (timestamp === null) return t('settings.data_management.stats.no_logs');
  const at = new Date(timestamp).getTime();
  if (timestamp.trim() === '' || Number.isNaN(at)) return timestamp;
  const seconds = (now - at) / 1000;
  if (seconds < 60) return t('settings.data_management.stats.just_now');
  if (seconds < 3600) return fillPlaceholders(t('settings.data_management.stats.minutes_ago'), { count: Math.floor(seconds / 60) });
  if (seconds < 86400) return fillPlaceholders(t('settings.data_management.stats.hours_ago'), { count: Math.floor(seconds / 3600) });
  return new Intl.DateTimeFormat(numberLocale(locale), { year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date(at));
}

// Each currency is shown with its own minor units (two decimals for the
// dollar, none for the yen): the cost is an estimate, and digits below the
// currency's smallest coin read as a precision it does not have.
function currencyFormat(code: string): Intl.NumberFormat {
  try {
    return new Intl.NumberFormat('en-US', { style: 'currency', currency: code });
  } catch {
    return new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD' });
  }
}

/** An estimated cost; amounts below the currency's smallest unit read "Less than" that unit. */
export function formatCost(amount: number, locale: Locale, currency: string): string {
  const code = currency.trim().toUpperCase() || 'USD';
  const format = currencyFormat(code);
  const smallest = format.resolvedOptions().maximumFractionDigits === 0 ? 1 : 0.01;
  if (!(amount > 0)) return format.format(0);
  if (amount < smallest) {
    return locale === 'ja' ? `${format.format(smallest)} 未満` : `Less than ${format.format(smallest)}`;
  }
  return format.format(amount);
}
