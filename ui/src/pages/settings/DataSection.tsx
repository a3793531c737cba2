// Data: storage statistics and the cleanup of stored records by age.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { clearCachedAnalysesForLogIds } from '../../analysis/cache';
import { formatLastLogTime, formatSize } from '../../format/format';
import { fillPlaceholders } from '../../i18n/lookup';
import { apiRequest } from '../../lib/api';
import { ModalDialog } from '../../components/ModalDialog';
import {
  answerData, CLEANUP_PRESETS, cleanupBody, previewPath, readCount, readIds, readStats,
  sizeTone, type CleanupPreset, type StorageStats,
} from '../../settings/cleanup';

const messageOf = (reason: unknown, fallback: string) => (reason instanceof Error && reason.message !== '' ? reason.message : fallback);

/**
 * One log maintenance request; a failure carries the server's error text, or
 * `fallback` (a text of the page's language) when there is no answer or the
 * answer has no text.
 */
async function request(path: string, fallback: string, init: { method?: string; body?: unknown } = {}) {
  let answer;
  try {
    answer = await apiRequest(path, init);
  } catch {
    throw new Error(fallback);
  }
  return answerData(answer, fallback);
}

// A deletion cannot be taken back once the server has it: while it runs, the
// dialog says so and its Cancel is disabled rather than doing nothing.
function CleanupDialog({ text, error, busy, deleting, canRun, onCancel, onRun }: {
  text: string; error: string | null; busy: boolean; deleting: boolean; canRun: boolean; onCancel: () => void; onRun: () => void;
}) {
  const { t } = useI18n();
  return (
    <ModalDialog name="cleanup-dialog" title={t('settings.data_management.logs.title')} busy={busy} onCancel={onCancel}>
      <p class="cleanup-text">{text}</p>
      {deleting && <p class="cleanup-note">{t('settings.data_management.logs.cannot_stop')}</p>}
      {error && <p class="dialog-error">{error}</p>}
      <div class="dialog-buttons">
        <button type="button" class="cleanup-cancel" disabled={busy} onClick={onCancel}>{t('settings.data_management.logs.cancel')}</button>
        {!busy && canRun && (
          <button type="button" class="danger cleanup-run" onClick={onRun}>{t('settings.data_management.logs.run')}</button>
        )}
      </div>
    </ModalDialog>
  );
}

export function DataSection() {
  const { t, locale } = useI18n();
  const [stats, setStats] = useState<StorageStats | null | 'failed'>(null);
  const [selected, setSelected] = useState<CleanupPreset | null>(null);
  const [count, setCount] = useState<number | null>(null);
  const [phase, setPhase] = useState<'idle' | 'previewing' | 'confirm' | 'deleting' | 'failed'>('idle');
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [result, setResult] = useState<{ text: string; ok: boolean } | null>(null);

  // A failure shows as 'failed', worded in the page's language when the
  // section renders; the error's own text is not shown, so it needs none.
  const loadStats = useCallback(async () => {
    setStats(null);
    try {
      setStats(readStats(await request('/logs/storage-stats', '')));
    } catch {
      setStats('failed');
    }
  }, []);

  useEffect(() => { loadStats(); }, [loadStats]);

  const daysOf = (id: CleanupPreset) => CLEANUP_PRESETS.find((p) => p.id === id)?.days ?? null;

  const choose = async (id: CleanupPreset) => {
    setSelected(id);
    setResult(null);
    setDialogError(null);
    setCount(null);
    setPhase('previewing');
    try {
      setCount(readCount(await request(previewPath(daysOf(id)), t('settings.data_management.logs.preview_failed')), 'target_count'));
      setPhase('confirm');
    } catch {
      setSelected(null);
      setPhase('idle');
      setResult({ text: t('settings.data_management.logs.preview_failed'), ok: false });
    }
  };

  const cancel = useCallback(() => {
    setSelected(null);
    setCount(null);
    setDialogError(null);
    setResult(null);
    setPhase('idle');
  }, []);

  const run = async () => {
    if (selected === null) return;
    setPhase('deleting');
    setDialogError(null);
    try {
      const data = await request('/logs/cleanup', t('settings.data_management.logs.delete_failed'), { method: 'DELETE', body: cleanupBody(daysOf(selected)) });
      clearCachedAnalysesForLogIds(readIds(data));
      const deleted = readCount(data, 'deleted_count');
      cancel();
      setResult({
        text: deleted === 0 ? t('settings.data_management.logs.no_logs_deleted') : fillPlaceholders(t('settings.data_management.logs.deleted'), { count: deleted }),
        ok: true,
      });
      loadStats();
    } catch (reason) {
      const message = messageOf(reason, t('settings.data_management.logs.delete_failed'));
      setPhase('failed');
      setDialogError(message);
      setResult({ text: message, ok: false });
    }
  };

  const numberFormat = new Intl.NumberFormat(locale === 'ja' ? 'ja-JP' : 'en-US');
  const stat = (render: (s: StorageStats) => string) =>
    stats === null ? '...' : stats === 'failed' ? t('settings.data_management.stats.unavailable') : render(stats);
  const busy = phase === 'previewing' || phase === 'deleting';
  const dialogOpen = selected !== null && phase !== 'idle';
  let dialogText = t('settings.data_management.logs.checking');
  if (phase === 'deleting') dialogText = t('settings.data_management.logs.deleting');
  else if (count !== null) {
    dialogText = count === 0
      ? t('settings.data_management.logs.no_logs_deleted')
      : fillPlaceholders(t('settings.data_management.logs.confirm_target'), { count });
  }

  return (
    <section class="settings-section">
      <h2>{t('settings.data_management.title')}</h2>
      <dl class="settings-facts">
        <dt>{t('settings.data_management.stats.total_logs')}</dt>
        <dd data-stat="total">{stat((s) => numberFormat.format(s.total_logs))}</dd>
        <dt>{t('settings.data_management.stats.database_size')}</dt>
        <dd data-stat="size" class={stats && stats !== 'failed' ? `size-${sizeTone(stats.database_size_bytes)}` : ''}>
          {stat((s) => formatSize(s.database_size_bytes, locale))}
        </dd>
        <dt>{t('settings.data_management.stats.last_log')}</dt>
        <dd data-stat="last">{stat((s) => formatLastLogTime(s.last_log_timestamp, locale, t))}</dd>
      </dl>
      <h3>{t('settings.data_management.logs.title')}</h3>
      <div class="settings-buttons">
        {CLEANUP_PRESETS.map((preset) => (
          <button
            type="button"
            key={preset.id}
            data-preset={preset.id}
            class={preset.days === null ? 'danger' : ''}
            disabled={busy}
            onClick={() => choose(preset.id)}
          >
            {phase === 'deleting' && selected === preset.id ? t('settings.data_management.logs.deleting') : t(preset.labelKey)}
          </button>
        ))}
      </div>
      {result && <p class={`cleanup-result ${result.ok ? 'tone-ok' : 'tone-bad'}`}>{result.text}</p>}
      {dialogOpen && (
        <CleanupDialog
          text={dialogText}
          error={dialogError}
          busy={busy}
          deleting={phase === 'deleting'}
          canRun={count !== null && count > 0}
          onCancel={cancel}
          onRun={run}
        />
      )}
    </section>
  );
}
