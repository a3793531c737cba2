// The start page: counters, connection state, filters and the newest rows.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { clearCachedAnalysesForLogIds } from '../../analysis/cache';
import { apiRequest } from '../../lib/api';
import { normalizeRow, type AgentLog } from '../../logs/row';
import { ConnectDialog } from '../connect/ConnectDialog';
import { DeleteDialog } from './DeleteDialog';
import { Details } from './Details';
import { FilterBar } from './FilterBar';
import { Header } from './Header';
import { LogRows } from './LogRows';
import { useLogList } from './useLogList';

type Change = 'archive' | 'restore' | 'delete';

const REQUESTS: Record<Change, { method: string; path: string }> = {
  archive: { method: 'POST', path: '/logs/archive' },
  restore: { method: 'POST', path: '/logs/restore' },
  delete: { method: 'DELETE', path: '/logs' },
};

export function LogTable() {
  const { t, locale } = useI18n();
  const { list, filter, setFilter, loading, connection, reloadCounters, removeRow, replaceRow } = useLogList(locale);
  const [expanded, setExpanded] = useState<Set<number>>(new Set());
  const [actionError, setActionError] = useState<string | null>(null);
  // Rows whose change request is still running; several may run at once.
  const [busyRows, setBusyRows] = useState<ReadonlySet<number>>(new Set());
  const [confirmRow, setConfirmRow] = useState<AgentLog | null>(null);
  const [connectOpen, setConnectOpen] = useState(false);

  // Details close when the list drops their row.
  useEffect(() => {
    setExpanded((open) => {
      const listed = new Set(list.rows.map((r) => r.id));
      const kept = [...open].filter((id) => listed.has(id));
      return kept.length === open.size ? open : new Set(kept);
    });
  }, [list.rows]);

  const toggle = useCallback((id: number) => {
    setExpanded((open) => {
      const next = new Set(open);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const change = async (row: AgentLog, kind: Change): Promise<boolean> => {
    setBusyRows((busy) => new Set(busy).add(row.id));
    setActionError(null);
    try {
      let answer;
      try {
        answer = await apiRequest(REQUESTS[kind].path, { method: REQUESTS[kind].method, body: { id: row.id } });
      } catch {
        throw t('management.action_failed');
      }
      const { status, envelope } = answer;
      if (status < 200 || status > 299 || envelope?.success !== true) {
        const message = typeof envelope?.error === 'string' && envelope.error !== '' ? envelope.error : t('management.action_failed');
        throw message;
      }
      if (kind === 'delete') {
        clearCachedAnalysesForLogIds([row.id]);
        removeRow(row.id);
      } else {
        const changed = normalizeRow(envelope.data);
        if (changed) {
          if (filter.include_archived !== true && changed.archived_at !== null) removeRow(changed.id);
          else replaceRow(changed);
        }
      }
      reloadCounters();
      return true;
    } catch (message) {
      setActionError(typeof message === 'string' ? message : t('management.action_failed'));
      return false;
    } finally {
      setBusyRows((busy) => {
        const next = new Set(busy);
        next.delete(row.id);
        return next;
      });
    }
  };

  const cancelDelete = useCallback(() => {
    setConfirmRow(null);
    setActionError(null);
  }, []);

  const confirmDelete = async () => {
    if (!confirmRow) return;
    if (await change(confirmRow, 'delete')) setConfirmRow(null);
  };

  let body;
  if (loading) {
    body = <p class="body-message">{t('dashboard.connecting_message')}</p>;
  } else if (list.rows.length === 0) {
    body = (
      <div class="body-message">
        <p>{t('dashboard.no_logs')}</p>
        {connection !== 'connected' && <p class="hint">{t('dashboard.start_server')}</p>}
      </div>
    );
  } else {
    body = (
      <LogRows
        rows={list.rows}
        expanded={expanded}
        onToggle={toggle}
        details={(row) => (
          <Details
            row={row}
            busy={busyRows.has(row.id)}
            onArchive={() => change(row, 'archive')}
            onRestore={() => change(row, 'restore')}
            onDelete={() => {
              setActionError(null);
              setConfirmRow(row);
            }}
          />
        )}
      />
    );
  }

  return (
    <div class="page log-page">
      <Header counters={list.counters} connection={connection} onConnect={() => setConnectOpen(true)} />
      <main class="log-main">
        <FilterBar filter={filter} agents={list.agents} projects={list.projects} onChange={setFilter} />
        {actionError !== null && (
          <div class="error-banner" role="alert">
            {actionError}
          </div>
        )}
        <div class="table-pane">{body}</div>
      </main>
      {confirmRow && (
        <DeleteDialog
          row={confirmRow}
          error={actionError}
          deleting={busyRows.has(confirmRow.id)}
          onCancel={cancelDelete}
          onConfirm={confirmDelete}
        />
      )}
      {connectOpen && <ConnectDialog onClose={() => setConnectOpen(false)} />}
    </div>
  );
}
