// The full texts of an opened row, its analysis panel and its buttons.
import { useI18n } from '../../app/i18n';
import { descriptionText, reasonText, type AgentLog } from '../../logs/row';
import { AnalysisPanel } from './AnalysisPanel';

interface Props {
  row: AgentLog;
  busy: boolean;
  onArchive: () => void;
  onRestore: () => void;
  onDelete: () => void;
}

export function Details({ row, busy, onArchive, onRestore, onDelete }: Props) {
  const { t } = useI18n();
  const reason = reasonText(row, t);
  return (
    <div class="details" onClick={(e) => e.stopPropagation()}>
      <div class="details-main">
        {row.archived_at && <span class="archived-badge">{t('management.archived')}</span>}
        <section class="detail">
          <h2>{t('details.summary')}</h2>
          <p class="detail-summary">{descriptionText(row, t)}</p>
        </section>
        {row.action_type === 'note' && (
          <section class="detail">
            <h2>{t('details.note')}</h2>
            <p class="detail-note">{row.note ? row.note : '-'}</p>
          </section>
        )}
        {row.command && (
          <section class="detail">
            <h2>{t('details.command')}</h2>
            <pre class="detail-command">{row.command}</pre>
          </section>
        )}
        {reason !== null && (
          <section class="detail">
            <h2>{t('details.reason')}</h2>
            <p class="detail-reason">{reason}</p>
          </section>
        )}
        {row.output && (
          <section class="detail">
            <h2>{t('details.output')}</h2>
            <pre class="detail-output">{row.output}</pre>
          </section>
        )}
        <AnalysisPanel row={row} />
      </div>
      <div class="details-actions">
        {row.archived_at ? (
          <button type="button" class="restore-button" disabled={busy} onClick={onRestore}>
            {t('management.restore')}
          </button>
        ) : (
          <button type="button" class="archive-button" disabled={busy} onClick={onArchive}>
            {t('management.archive')}
          </button>
        )}
        <button type="button" class="delete-button danger" disabled={busy} onClick={onDelete}>
          {t('management.delete')}
        </button>
      </div>
    </div>
  );
}
