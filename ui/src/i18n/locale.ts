// The language chosen when a page loads: a stored choice wins, else the
// browser's preferred languages decide (that choice is not stored).
import type { Locale } from './lookup';

export const LOCALE_STORAGE_KEY = 'locale';

export function isLocale(value: unknown): value is Locale {
  return value === 'en' || value === 'ja';
}

export function chooseLocale(stored: string | null, browserLanguages: readonly string[]): Locale {
  if (isLocale(stored)) return stored;
  return browserLanguages.some((lang) => lang.toLowerCase().startsWith('ja')) ? 'ja' : 'en';
}
