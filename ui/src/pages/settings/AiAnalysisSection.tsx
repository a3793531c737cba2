// AI Analysis: the providers' keys and models, the exchange-rate key and
// display currency, and the estimated cost of all analyses so far.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { formatCost } from '../../format/format';
import { invoke, isInShell } from '../../lib/bridge';
import {
  BYOK_PROVIDERS, clearByokSettings, createDefaultByokSettings, hasAnyApiKey, loadByokSettings, saveByokModelSettings,
  saveByokSettings, updateByokSetting, type ByokSettings, type ProviderId,
} from '../../lib/byok';
import {
  CURRENCIES, defaultExchangeRateSettings, headlinePeriod, isCurrencyCode, KEY_PAGES, modelGroups,
  normalizeExchangeRateSettings, normalizeUsageSummary, typedCurrency, zeroUsageSummary,
  type ExchangeRateSettings, type UsageSummary,
} from '../../settings/ai-settings';
import { KeyBox } from './KeyBox';
import { UsageDialog } from './UsageDialog';
import { ModalDialog } from '../../components/ModalDialog';

type Status = 'idle' | 'saving' | 'saved' | 'failed' | 'load-failed';

async function loadSummary(): Promise<UsageSummary> {
  if (!isInShell()) return zeroUsageSummary();
  return normalizeUsageSummary(await invoke('get_api_usage_summary'));
}

async function loadExchangeRate(): Promise<ExchangeRateSettings> {
  if (!isInShell()) return defaultExchangeRateSettings();
  return normalizeExchangeRateSettings(await invoke('load_exchange_rate_settings'));
}

async function saveExchangeRate(settings: ExchangeRateSettings): Promise<ExchangeRateSettings> {
  const answer = await invoke('save_exchange_rate_settings', {
    request: { api_key: settings.api_key, display_currency: settings.display_currency },
  });
  return normalizeExchangeRateSettings(answer);
}

/** The answer replaces the settings; keys typed in this visit stay in their boxes. */
function keepTypedKeys(answer: ByokSettings, typed: ByokSettings): ByokSettings {
  let next = answer;
  for (const p of BYOK_PROVIDERS) next = updateByokSetting(next, p.id, { api_key: typed[p.id].api_key });
  return next;
}

function ClearAllDialog({ busy, failed, onCancel, onConfirm }: { busy: boolean; failed: boolean; onCancel: () => void; onConfirm: () => void }) {
  const { t } = useI18n();
  return (
    <ModalDialog name="clear-all-dialog" title={t('settings.clear_all_title')} busy={busy} onCancel={onCancel}>
      <p>{t('settings.clear_all_confirm')}</p>
      {failed && <p class="dialog-error">{t('settings.save_failed')}</p>}
      <div class="dialog-buttons">
        <button type="button" disabled={busy} onClick={onCancel}>{t('management.cancel')}</button>
        <button type="button" class="danger confirm-clear" disabled={busy} onClick={onConfirm}>
          {busy ? t('settings.clearing') : t('settings.clear_all')}
        </button>
      </div>
    </ModalDialog>
  );
}

export function AiAnalysisSection() {
  const { t, locale } = useI18n();
  const [settings, setSettings] = useState<ByokSettings>(createDefaultByokSettings);
  const [exchange, setExchange] = useState<ExchangeRateSettings>(defaultExchangeRateSettings);
  const [currencyText, setCurrencyText] = useState('USD');
  const [summary, setSummary] = useState<UsageSummary | null>(null);
  const [status, setStatus] = useState<Status>('idle');
  const [exchangeMessage, setExchangeMessage] = useState<string | null>(null);
  const [keyPageFailed, setKeyPageFailed] = useState(false);
  const [usageOpen, setUsageOpen] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);
  const [clearBusy, setClearBusy] = useState(false);
  const [clearFailed, setClearFailed] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  // The latest state and texts for handlers that run after an await.
  const current = useRef({ settings, exchange, t });
  current.current = { settings, exchange, t };

  const reloadSummary = useCallback(async () => {
    try {
      const next = await loadSummary();
      if (live.current) setSummary(next);
    } catch {
      // the cost button stays as it was
    }
  }, []);

  useEffect(() => {
    live.current = true;
    reloadSummary();
    loadByokSettings().then(
      (answer) => live.current && setSettings(answer),
      () => live.current && setStatus('load-failed'),
    );
    loadExchangeRate().then(
      (answer) => {
        if (!live.current) return;
        setExchange(answer);
        setCurrencyText(answer.display_currency);
      },
      () => live.current && setExchangeMessage(current.current.t('settings.exchange_rate.load_failed')),
    );
    return () => {
      live.current = false;
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
  }, [reloadSummary]);

  const openKeyPage = async (id: string) => {
    setKeyPageFailed(false);
    try {
      await invoke('open_external_url', { url: KEY_PAGES[id] });
    } catch {
      setKeyPageFailed(true);
    }
  };

  const typeKey = (id: ProviderId, value: string) => {
    setSettings((s) => updateByokSetting(s, id, { api_key: value }));
    setStatus('idle');
    setKeyPageFailed(false);
  };

  const typeExchangeKey = (value: string) => {
    setExchange((e) => ({ ...e, api_key: value }));
    setExchangeMessage(null);
    setKeyPageFailed(false);
  };

  const saveModels = async (next: ByokSettings) => {
    setSettings(next);
    try {
      const answer = await saveByokModelSettings(next);
      if (!live.current) return;
      setSettings(keepTypedKeys(answer, current.current.settings));
      reloadSummary();
    } catch {
      if (live.current) setStatus('failed');
    }
  };

  const changeCurrency = async (input: string) => {
    const code = typedCurrency(input);
    setCurrencyText(code);
    setExchangeMessage(null);
    setKeyPageFailed(false);
    if (!isCurrencyCode(code)) return;
    try {
      const answer = await saveExchangeRate({ ...current.current.exchange, display_currency: code });
      if (!live.current) return;
      setExchange(answer);
      reloadSummary();
    } catch {
      if (live.current) setExchangeMessage(t('settings.exchange_rate.save_failed'));
    }
  };

  const save = async () => {
    setStatus('saving');
    const typed = current.current.settings;
    try {
      const answer = await saveByokSettings(typed);
      if (!live.current) return;
      setSettings(keepTypedKeys(answer, typed));
      const rate = await saveExchangeRate({ ...current.current.exchange, display_currency: isCurrencyCode(currencyText) ? currencyText : current.current.exchange.display_currency });
      if (!live.current) return;
      setExchange(rate);
      setCurrencyText(rate.display_currency);
      await reloadSummary();
      if (!live.current) return;
      setStatus('saved');
      if (savedTimer.current) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => live.current && setStatus('idle'), 2000);
    } catch {
      if (live.current) setStatus('failed');
    }
  };

  const clearAll = async () => {
    setClearBusy(true);
    setClearFailed(false);
    setStatus('saving');
    try {
      const answer = await clearByokSettings();
      if (!live.current) return;
      setSettings(answer);
      await reloadSummary();
      setStatus('idle');
      setClearOpen(false);
    } catch {
      if (live.current) {
        setClearFailed(true);
        setStatus('failed');
      }
    } finally {
      if (live.current) setClearBusy(false);
    }
  };

  const headline = summary ? headlinePeriod(summary) : null;
  const notice = (keyPageFailed ? t('settings.open_api_key_failed') : null) ?? exchangeMessage ?? summary?.exchange_error ?? null;
  const statusText = status === 'failed' ? t('settings.save_failed') : status === 'load-failed' ? t('settings.load_failed') : null;
  const saveLabel = status === 'saving' ? t('settings.saving') : status === 'saved' ? t('settings.saved') : t('settings.save');

  return (
    <section class="settings-section ai-settings">
      <h2>{t('settings.title')}</h2>
      {summary && (
        <button type="button" class="usage-button" onClick={() => { setUsageOpen(true); reloadSummary(); }}>
          <span>{t('settings.usage.estimated_cost')}</span>
          <strong class="usage-cost">{formatCost(headline?.estimated_cost ?? 0, locale, summary.display_currency)}</strong>
          <span aria-hidden="true">›</span>
        </button>
      )}
      <p class="settings-hint">{t('settings.subtitle')}</p>
      {notice && <p class="settings-notice ai-notice">{notice}</p>}

      {BYOK_PROVIDERS.map((provider) => {
        const entry = settings[provider.id];
        return (
          <div class="provider-block" key={provider.id} data-provider={provider.id}>
            <h3>{provider.label}</h3>
            <div class="field-head">
              <span>{t('settings.api_key_label')}</span>
              <button type="button" class="link-button get-key" onClick={() => openKeyPage(provider.id)}>{t('settings.get_api_key')}</button>
            </div>
            <KeyBox name={`${provider.id}_key`} entry={entry} fallbackPlaceholder={provider.keyPlaceholder} reveal onInput={(v) => typeKey(provider.id, v)} />
            <label class="field-row">
              <span>{t('settings.model_label')}</span>
              <select
                name={`${provider.id}_model`}
                value={entry.model}
                onChange={(e) => saveModels(updateByokSetting(settings, provider.id, { model: e.currentTarget.value }))}
              >
                {modelGroups(provider).map((group) => (
                  <optgroup key={group.category} label={t(group.labelKey)}>
                    {group.models.map((m) => (
                      <option key={m.id} value={m.id}>{m.label}</option>
                    ))}
                  </optgroup>
                ))}
              </select>
            </label>
            {provider.id === 'gemini' && (
              <label class="check-row">
                <input
                  type="checkbox"
                  name="gemini_free_tier"
                  checked={entry.billing_plan === 'free'}
                  onChange={(e) => saveModels(updateByokSetting(settings, 'gemini', { billing_plan: e.currentTarget.checked ? 'free' : 'paid' }))}
                />
                <span>{t('settings.gemini_free_tier.label')}</span>
              </label>
            )}
          </div>
        );
      })}

      <div class="provider-block" data-provider="exchange_rate">
        <h3>{t('settings.exchange_rate.title')}</h3>
        <div class="field-head">
          <span>{t('settings.api_key_label')}</span>
          <button type="button" class="link-button get-key" onClick={() => openKeyPage('exchange_rate')}>{t('settings.get_api_key')}</button>
        </div>
        <KeyBox name="exchange_rate_key" entry={exchange} fallbackPlaceholder={t('settings.exchange_rate.api_key_placeholder')} reveal={false} onInput={typeExchangeKey} />
        <label class="field-row">
          <span>{t('settings.exchange_rate.currency')}</span>
          {exchange.key_exists ? (
            <input type="text" name="display_currency" list="quillfen-currencies" maxLength={3} value={currencyText} onInput={(e) => changeCurrency(e.currentTarget.value)} />
          ) : (
            <input type="text" name="display_currency" disabled value={t('settings.exchange_rate.currency_unavailable')} />
          )}
        </label>
        <datalist id="quillfen-currencies">
          {CURRENCIES.map((code) => <option key={code} value={code} />)}
        </datalist>
      </div>

      {statusText && <p class="settings-notice ai-status">{statusText}</p>}
      <div class="settings-buttons save-row">
        <button type="button" class="save-keys" disabled={status === 'saving'} onClick={save}>{saveLabel}</button>
        {hasAnyApiKey(settings) && (
          <button type="button" class="danger clear-all" onClick={() => { setClearFailed(false); setClearOpen(true); }}>{t('settings.clear_all')}</button>
        )}
      </div>
      {usageOpen && summary && <UsageDialog summary={summary} onClose={() => setUsageOpen(false)} />}
      {clearOpen && (
        <ClearAllDialog busy={clearBusy} failed={clearFailed} onCancel={() => setClearOpen(false)} onConfirm={clearAll} />
      )}
    </section>
  );
}
