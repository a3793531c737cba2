// The language provider: the page's language, its switch and text lookup.
import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useState } from 'preact/hooks';
import { chooseLocale, LOCALE_STORAGE_KEY } from '../i18n/locale';
import { translate, type Locale } from '../i18n/lookup';
import { invoke, isInShell } from '../lib/bridge';
import { readItem, writeItem } from '../lib/storage';

export interface I18n {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: (key: string) => string;
}

const I18nContext = createContext<I18n>({ locale: 'en', setLocale: () => {}, t: (key) => translate('en', key) });

function browserLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

export function I18nProvider({ children }: { children: ComponentChildren }) {
  const [locale, setLocaleState] = useState<Locale>(() => chooseLocale(readItem(LOCALE_STORAGE_KEY), browserLanguages()));

  useEffect(() => {
    document.documentElement.lang = locale;
    // The tray menu follows the page's language.
    if (isInShell()) invoke('set_app_locale', { locale }).catch(() => {});
  }, [locale]);

  const setLocale = useCallback((next: Locale) => {
    writeItem(LOCALE_STORAGE_KEY, next);
    setLocaleState(next);
  }, []);

  const value = useMemo<I18n>(() => ({ locale, setLocale, t: (key) => translate(locale, key) }), [locale, setLocale]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export const useI18n = () => useContext(I18nContext);
