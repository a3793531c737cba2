// Sends the row to the user's AI provider for a review and shows the answer;
// answers are cached so that opening the row again shows them at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import {
  cachedAnswerFor, cachedProviders, cacheKey, isValidAnswer, newestAnswer, readCache, saveAnswer, type AnalysisAnswer,
} from '../../analysis/cache';
import { failureText, invoke, isInShell } from '../../lib/bridge';
import { BYOK_PROVIDERS, createDefaultByokSettings, loadByokSettings, type ByokSettings, type ProviderId } from '../../lib/byok';
import type { AgentLog } from '../../logs/row';
import { AnalysisResult } from './AnalysisResult';

type Status = 'loading' | 'idle' | 'analyzing' | 'failed';

export const OUTSIDE_SHELL = 'BYOK analysis is available in Quillfen app';

export function AnalysisPanel({ row }: { row: AgentLog }) {
  const { t, locale } = useI18n();
  const [settings, setSettings] = useState<ByokSettings | null>(null);
  const [status, setStatus] = useState<Status>('loading');
  const [selected, setSelected] = useState<ProviderId | null>(null);
  const [answer, setAnswer] = useState<AnalysisAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [cached, setCached] = useState<ProviderId[]>([]);
  // Answers of an earlier load or run are dropped once the panel has moved on.
  const epoch = useRef(0);

  useEffect(() => {
    const mine = ++epoch.current;
    setStatus('loading');
    setSettings(null);
    setAnswer(null);
    setError(null);
    const settle = (loaded: ByokSettings, failed: boolean) => {
      if (epoch.current !== mine) return;
      const cache = readCache();
      const inCache = cachedProviders(cache, row.id, locale, row.risk_level);
      const offered = BYOK_PROVIDERS.filter((p) => loaded[p.id].key_exists || inCache.includes(p.id)).map((p) => p.id);
      const first = offered[0] ?? null;
      setSettings(loaded);
      setCached(inCache);
      setSelected(first);
      setAnswer(first ? cachedAnswerFor(cache, row.id, first, locale, row.risk_level) : null);
      setError(failed ? t('analysis.load_failed') : null);
      setStatus(failed ? 'failed' : 'idle');
    };
    loadByokSettings().then(
      (loaded) => settle(loaded, false),
      () => settle(createDefaultByokSettings(), true),
    );
    return () => {
      epoch.current += 1;
    };
  }, [row, locale]);

  const offered = settings ? BYOK_PROVIDERS.filter((p) => settings[p.id].key_exists || cached.includes(p.id)) : [];
  const hasKey = settings !== null && selected !== null && settings[selected].key_exists;

  const choose = (id: ProviderId) => {
    setSelected(id);
    setError(null);
    setAnswer(cachedAnswerFor(readCache(), row.id, id, locale, row.risk_level));
  };

  const run = async () => {
    if (!settings || !selected) return;
    setError(null);
    const key = cacheKey(row.id, selected, settings[selected].model, locale, row.risk_level);
    if (!answer) {
      const stored = newestAnswer(readCache()[key]);
      if (stored) {
        setAnswer(stored);
        return;
      }
    }
    const mine = epoch.current;
    setStatus('analyzing');
    try {
      if (!isInShell()) throw OUTSIDE_SHELL;
      const result = await invoke('analyze_log', { request: { provider_id: selected, locale, log: row } });
      if (!isValidAnswer(result)) throw '';
      if (epoch.current !== mine) return;
      // Show the answer first; storing it may fail without losing it.
      setAnswer(result);
      setStatus('idle');
      saveAnswer(key, result);
      setCached(cachedProviders(readCache(), row.id, locale, row.risk_level));
    } catch (reason) {
      if (epoch.current !== mine) return;
      setError(failureText(reason) || t('analysis.failed'));
      setStatus('failed');
    }
  };

  const label = status === 'analyzing' ? t('analysis.analyzing') : answer ? t('analysis.rerun') : t('analysis.run');
  return (
    <section class="analysis-panel" data-status={status}>
      <div class="analysis-controls">
        {offered.length > 0 && (
          <label class="provider-choice">
            <span>{t('analysis.provider')}</span>
            <select
              name="provider"
              value={selected ?? ''}
              disabled={status === 'analyzing'}
              onChange={(e) => choose((e.currentTarget as HTMLSelectElement).value as ProviderId)}
            >
              {offered.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
        )}
        <button
          type="button"
          class="analyze-button"
          disabled={status === 'loading' || status === 'analyzing' || !hasKey}
          onClick={run}
        >
          {label}
        </button>
      </div>
      {settings !== null && status !== 'loading' && offered.length === 0 && error === null && (
        <p class="analysis-note">{t('analysis.no_key')}</p>
      )}
      {error !== null && <p class="analysis-error">{error}</p>}
      {answer && <AnalysisResult answer={answer} />}
    </section>
  );
}
