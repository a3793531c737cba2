import { useI18n } from '../../app/i18n';
import { formatTimestamp } from '../../format/format';
import { lastSegment, type AgentLog } from '../../logs/row';
import { ModalDialog } from '../../components/ModalDialog';

// After a delete the button that opened the dialog has gone with its row:
// the focus goes back to the list.
const listFocus = () => document.querySelector<HTMLElement>('.log-table tr.log-row[tabindex="0"]');

interface Props {
  row: AgentLog;
  error: string | null;
  deleting: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

export function DeleteDialog({ row, error, deleting, onCancel, onConfirm }: Props) {
  const { t, locale } = useI18n();
  return (
    <ModalDialog name="delete-dialog" title={t('management.delete_title')} busy={deleting} onCancel={onCancel} fallbackFocus={listFocus}>
      <p>{t('management.delete_confirm')}</p>
      <dl class="delete-facts">
        <dt>{t('columns.time')}</dt>
        <dd>{formatTimestamp(row.timestamp, locale)}</dd>
        <dt>{t('columns.project')}</dt>
        <dd>{lastSegment(row.project_root)}</dd>
        <dt>{t('columns.agent')}</dt>
        <dd>{row.agent_name}</dd>
      </dl>
      {error && <p class="dialog-error">{error}</p>}
      <div class="dialog-buttons">
        <button type="button" disabled={deleting} onClick={onCancel}>
          {t('management.cancel')}
        </button>
        <button type="button" class="danger confirm-delete" disabled={deleting} onClick={onConfirm}>
          {deleting ? t('management.deleting') : t('management.delete')}
        </button>
      </div>
    </ModalDialog>
  );
}
