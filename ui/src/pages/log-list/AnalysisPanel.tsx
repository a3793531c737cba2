// Sends the row to the user's AI provider for a review and shows the answer;
// answers are cached so that opening the row again shows them at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import {
  cachedAnswerFor, cachedProviders, cacheKey, newestAnswer, readCache, saveAnswer, type AnalysisAnswer,
} from '../../analysis/cache';
import { runningAnalysis, startAnalysis, subscribeRuns, takeOutcome } from '../../analysis/runs';
import { invoke, isInShell } from '../../lib/bridge';
import { BYOK_PROVIDERS, createDefaultByokSettings, loadByokSettings, type ByokSettings, type ProviderId } from '../../lib/byok';
import type { AgentLog } from '../../logs/row';
import { AnalysisResult } from './AnalysisResult';

type Status = 'loading' | 'idle' | 'failed';

export const OUTSIDE_SHELL = 'BYOK analysis is available in Quillfen app';

export function AnalysisPanel({ row }: { row: AgentLog }) {
  const { t, locale } = useI18n();
  const [settings, setSettings] = useState<ByokSettings | null>(null);
  const [status, setStatus] = useState<Status>('loading');
  const [selected, setSelected] = useState<ProviderId | null>(null);
  const [answer, setAnswer] = useState<AnalysisAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [cached, setCached] = useState<ProviderId[]>([]);
  // Runs live outside the panel (they belong to the record); this re-renders
  // the panel when one starts or ends.
  const [runs, setRuns] = useState(0);
  // Settings of an earlier load are dropped once the panel has moved on.
  const epoch = useRef(0);

  useEffect(() => subscribeRuns(() => setRuns((n) => n + 1)), []);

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
      // A run of this record that is still going keeps its provider chosen.
      const active = runningAnalysis(row.id);
      const first = offered.find((id) => id === active?.provider) ?? offered[0] ?? null;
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
  }, [row, locale, t]);

  const analyzing = runningAnalysis(row.id) !== undefined;

  // The end of a run of this record, whichever panel started it: show its
  // answer or its failure, when it was made for what this panel shows.
  useEffect(() => {
    if (status === 'loading' || analyzing) return;
    const outcome = takeOutcome(row.id);
    if (!outcome || outcome.locale !== locale || outcome.level !== row.risk_level) return;
    const provider = BYOK_PROVIDERS.find((p) => p.id === outcome.provider)?.id ?? null;
    if (provider === null) return;
    setSelected(provider);
    if (outcome.answer) {
      setAnswer(outcome.answer);
      setError(null);
      setStatus('idle');
      setCached(cachedProviders(readCache(), row.id, locale, row.risk_level));
    } else {
      setError(outcome.error || t('analysis.failed'));
      setStatus('failed');
    }
  }, [runs, status, analyzing, row.id, row.risk_level, locale, t]);

  const offered = settings ? BYOK_PROVIDERS.filter((p) => settings[p.id].key_exists || cached.includes(p.id)) : [];
  const hasKey = settings !== null && selected !== null && settings[selected].key_exists;

  const choose = (id: ProviderId) => {
    setSelected(id);
    setError(null);
    setAnswer(cachedAnswerFor(readCache(), row.id, id, locale, row.risk_level));
  };

  const run = () => {
    if (!settings || !selected || runningAnalysis(row.id)) return;
    setError(null);
    const key = cacheKey(row.id, selected, settings[selected].model, locale, row.risk_level);
    if (!answer) {
      const stored = newestAnswer(readCache()[key]);
      if (stored) {
        setAnswer(stored);
        return;
      }
    }
    if (!isInShell()) {
      setError(OUTSIDE_SHELL);
      setStatus('failed');
      return;
    }
    const request = { provider_id: selected, locale, log: row };
    startAnalysis(
      row.id,
      { provider: selected, locale, level: row.risk_level },
      () => invoke('analyze_log', { request }),
      (result) => saveAnswer(key, result),
    );
  };

  const label = analyzing ? t('analysis.analyzing') : answer ? t('analysis.rerun') : t('analysis.run');
  return (
    <section class="analysis-panel" data-status={analyzing ? 'analyzing' : status}>
      <div class="analysis-controls">
        {offered.length > 0 && (
          <label class="provider-choice">
            <span>{t('analysis.provider')}</span>
            <select
              name="provider"
              value={selected ?? ''}
              disabled={analyzing}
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
          disabled={status === 'loading' || analyzing || !hasKey}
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
