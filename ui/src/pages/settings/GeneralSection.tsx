// General: the language, the version with the self-update, the legal pages.
import { useEffect, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { invoke, isInShell } from '../../lib/bridge';
import { appVersion, processRestart, RELEASE_MANIFEST_URL, updaterCheck, updaterDownloadAndInstall } from '../../lib/shell';
import { LEGAL_PAGES, legalUrl, type LegalPage } from '../../settings/server';
import {
  DEV_VERSION, installProgress, LOADING_VERSION, MANIFEST_TIMEOUT_MS, manifestCheckOutcome, shellCheckOutcome,
  stripVersionPrefix, updateMessage, type CheckOutcome, type FoundUpdate, type InstallProgress, type UpdateState,
} from '../../settings/version';

function Language() {
  const { t, locale, setLocale } = useI18n();
  return (
    <section class="settings-section" data-block="language">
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
  );
}

async function fetchManifest(): Promise<unknown> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), MANIFEST_TIMEOUT_MS);
  try {
    const response = await fetch(RELEASE_MANIFEST_URL, { cache: 'no-store', credentials: 'omit', signal: controller.signal });
    if (response.status < 200 || response.status > 299) throw new Error(`Release check failed with ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

function Version() {
  const { t, locale } = useI18n();
  const [current, setCurrent] = useState(LOADING_VERSION);
  const [latest, setLatest] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [update, setUpdate] = useState<FoundUpdate | null>(null);
  const [state, setState] = useState<UpdateState>('idle');
  const [checking, setChecking] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setCurrent(stripVersionPrefix(v)),
      () => live && setCurrent(DEV_VERSION),
    );
    return () => { live = false; };
  }, []);

  const installing = state === 'installing';
  const check = async () => {
    setLatest(null);
    setUpdate(null);
    setNote(null);
    setState('idle');
    setChecking(true);
    try {
      let outcome: CheckOutcome;
      if (isInShell()) outcome = shellCheckOutcome(await updaterCheck(), current, locale);
      else outcome = manifestCheckOutcome(await fetchManifest(), current, locale);
      setLatest(outcome.latest);
      setNote(outcome.note);
      setUpdate(outcome.update);
      setState(outcome.state);
    } catch {
      setState('unavailable');
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    if (!update) return;
    let p: InstallProgress = { downloaded: 0, total: 0, message: t('settings.version.installing') };
    setProgress(p);
    setState('installing');
    try {
      await updaterDownloadAndInstall((event) => {
        p = installProgress(p, event, t);
        setProgress(p);
      });
      setUpdate(null);
      setState('installed');
      processRestart().catch(() => {});
    } catch {
      setState('install-failed');
    }
  };

  const message = updateMessage(state, progress?.message ?? null, t);
  return (
    <section class="settings-section" data-block="version">
      <h2>{t('settings.version.title')}</h2>
      <dl class="settings-facts">
        <dt>{t('settings.version.current')}</dt>
        <dd data-field="current-version">v{current}</dd>
        <dt>{t('settings.version.latest')}</dt>
        <dd data-field="latest-version">{latest === null ? t('settings.version.not_checked') : `v${latest}`}</dd>
      </dl>
      <div class="settings-buttons">
        <button type="button" class="check-update" disabled={checking || installing || current === LOADING_VERSION} onClick={check}>
          {checking ? t('settings.version.checking') : t('settings.version.check')}
        </button>
        {update && (
          <button type="button" class="install-update" disabled={installing} onClick={install}>
            {installing ? t('settings.version.installing') : t('settings.version.install')}
          </button>
        )}
      </div>
      {message && <p class={`settings-message update-${state}`}>{message}</p>}
      {state === 'available' && note && <p class="release-note">{note}</p>}
    </section>
  );
}

function Legal() {
  const { t, locale } = useI18n();
  const [failed, setFailed] = useState(false);
  const open = async (page: LegalPage) => {
    setFailed(false);
    try {
      await invoke('open_external_url', { url: legalUrl(page, locale) });
    } catch {
      setFailed(true);
    }
  };
  return (
    <section class="settings-section" data-block="legal">
      <h2>{t('settings.legal.title')}</h2>
      <div class="settings-buttons">
        {LEGAL_PAGES.map((page) => (
          <button type="button" key={page} data-legal={page} onClick={() => open(page)}>
            {t(`settings.legal.${page}`)}
          </button>
        ))}
      </div>
      {failed && <p class="settings-error">{t('settings.legal.open_failed')}</p>}
    </section>
  );
}

export function GeneralSection() {
  return (
    <>
      <Language />
      <Version />
      <Legal />
    </>
  );
}
