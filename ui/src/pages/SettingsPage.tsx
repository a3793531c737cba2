// The settings page. For now it holds only the language choice.
import { useI18n } from '../app/i18n';
import { Link } from '../app/router';

export function SettingsPage() {
  const { t, locale, setLocale } = useI18n();
  return (
    <div class="page settings-page">
      <header class="page-header">
        <h1>{t('settings.page_title')}</h1>
        <div class="header-right">
          <Link href="/" class="header-link">
            {t('settings.back')}
          </Link>
        </div>
      </header>
      <main class="settings-body">
        <section class="settings-section">
          <h2>{t('settings.language.title')}</h2>
          <div class="settings-row">
            <span>{t('settings.language.label')}</span>
            <div class="language-buttons">
              <button type="button" class={locale === 'en' ? 'active' : ''} aria-pressed={locale === 'en'} onClick={() => setLocale('en')}>
                English
              </button>
              <button type="button" class={locale === 'ja' ? 'active' : ''} aria-pressed={locale === 'ja'} onClick={() => setLocale('ja')}>
                日本語
              </button>
            </div>
          </div>
        </section>
      </main>
    </div>
  );
}
