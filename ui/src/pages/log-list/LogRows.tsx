// The table of rows with resizable columns; a row opens its details on a click,
// or on Enter or Space when it has the focus. The rows are one stop of the Tab
// key: the arrow keys (and Home and End) move between them.
//
// New rows go on top. While the reader is scrolled down or has a row open,
// the list keeps still under them: the scroll position grows by the height
// added above the first row in view (browsers' own scroll anchoring does not
// hold a table whose rows change like this, and is switched off).
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { memo } from 'preact/compat';
import type { ComponentChildren } from 'preact';
import { useI18n } from '../../app/i18n';
import { RiskBadge } from '../../components/RiskBadge';
import { formatTimestamp } from '../../format/format';
import { COLUMNS, defaultWidths, dragWidths, gripKeyWidths, gripRange, resetColumn } from '../../logs/columns';
import { actionText, descriptionText, lastSegment, type AgentLog } from '../../logs/row';

interface Props {
  rows: AgentLog[];
  expanded: ReadonlySet<number>;
  onToggle: (id: number) => void;
  details: (row: AgentLog) => ComponentChildren;
}

export function LogRows({ rows, expanded, onToggle, details }: Props) {
  const { t } = useI18n();
  const [widths, setWidths] = useState(defaultWidths);
  const table = useRef<HTMLTableElement>(null);
  const headingIds = useId();
  // The row that Tab reaches: the one focused last, else the top row.
  const [focusedId, setFocusedId] = useState<number | null>(null);
  const tabStop = focusedId !== null && rows.some((r) => r.id === focusedId) ? focusedId : rows[0]?.id;

  // The first row in view before an update and where it was, read while the
  // page still shows the previous rows.
  const anchor = useRef<{ key: string; top: number } | null>(null);
  const shownRows = useRef(rows);
  if (rows !== shownRows.current) {
    shownRows.current = rows;
    anchor.current = readAnchor(table.current, expanded.size > 0);
  }
  useLayoutEffect(() => {
    const kept = anchor.current;
    anchor.current = null;
    const pane = table.current?.parentElement;
    if (!kept || !pane) return;
    const el = findAnchor(table.current, kept.key);
    if (!el) return;
    const moved = el.getBoundingClientRect().top - kept.top;
    if (moved !== 0) pane.scrollTop += moved;
  }, [rows]);

  const onRowKey = (e: KeyboardEvent) => {
    const at = e.target as HTMLElement;
    // Keys typed inside the opened details are theirs.
    if (!at.matches('tr.log-row')) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onToggle(Number(at.dataset.logId));
      return;
    }
    const all = [...(table.current?.querySelectorAll<HTMLElement>('tr.log-row') ?? [])];
    const k = all.indexOf(at);
    const to = { ArrowDown: k + 1, ArrowUp: k - 1, Home: 0, End: all.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const next = all[Math.max(0, Math.min(all.length - 1, to))];
    next?.focus();
    next?.scrollIntoView({ block: 'nearest' });
  };

  const onRowFocus = (e: FocusEvent) => {
    const at = e.target as HTMLElement;
    if (at.matches('tr.log-row')) setFocusedId(Number(at.dataset.logId));
  };

  const startDrag = (i: number, event: MouseEvent) => {
    const tableWidth = table.current?.getBoundingClientRect().width ?? 0;
    if (tableWidth <= 0) return;
    event.preventDefault();
    const start = [...widths];
    const startX = event.clientX;
    const body = document.body.style;
    const before = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = 'col-resize';
    body.userSelect = 'none';
    const move = (e: MouseEvent) => setWidths(dragWidths(start, i, ((e.clientX - startX) / tableWidth) * 100));
    const up = () => {
      body.cursor = before.cursor;
      body.userSelect = before.userSelect;
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const onGripKey = (i: number, e: KeyboardEvent) => {
    const next = gripKeyWidths(widths, i, e.key);
    if (next === null) return;
    e.preventDefault();
    setWidths(next);
  };

  return (
    <table class="log-table" ref={table} role="treegrid" aria-label={t('dashboard.title')}>
      <colgroup>
        {widths.map((w, i) => (
          <col key={COLUMNS[i].id} style={{ width: `${w}%` }} />
        ))}
      </colgroup>
      <thead>
        <tr>
          {COLUMNS.map((column, i) => (
            <th key={column.id}>
              <span id={`${headingIds}-${column.id}`}>{t(column.heading)}</span>
              {i < COLUMNS.length - 1 && (
                // A splitter: its value is the width of the column on its left.
                <span
                  class="col-grip"
                  role="separator"
                  aria-orientation="vertical"
                  aria-labelledby={`${headingIds}-${column.id}`}
                  aria-valuenow={Math.round(widths[i])}
                  aria-valuemin={gripRange(widths, i).min}
                  aria-valuemax={Math.round(gripRange(widths, i).max)}
                  tabIndex={0}
                  onKeyDown={(e) => onGripKey(i, e)}
                  onMouseDown={(e) => startDrag(i, e)}
                  onDblClick={() => setWidths((w) => resetColumn(w, i))}
                />
              )}
            </th>
          ))}
        </tr>
      </thead>
      <tbody onKeyDown={onRowKey} onFocusIn={onRowFocus}>
        {rows.map((row) => {
          const open = expanded.has(row.id);
          return [
            <LogRow key={row.id} row={row} open={open} tabStop={row.id === tabStop} onToggle={onToggle} />,
            open && (
              <tr key={`${row.id}-details`} data-details-of={row.id} class={`details-row level-${row.risk_level}`} aria-level={2}>
                <td colSpan={COLUMNS.length}>{details(row)}</td>
              </tr>
            ),
          ];
        })}
      </tbody>
    </table>
  );
}

/**
 * The first row (or opened details) in view below the heading row, when the
 * list is scrolled away from the top or has a row open; else null, and new
 * rows simply appear on top.
 */
function readAnchor(table: HTMLTableElement | null, rowOpen: boolean): { key: string; top: number } | null {
  const pane = table?.parentElement;
  if (!table || !pane || (pane.scrollTop <= 0 && !rowOpen)) return null;
  const head = table.tHead?.getBoundingClientRect().bottom ?? pane.getBoundingClientRect().top;
  for (const tr of table.tBodies[0]?.rows ?? []) {
    const box = tr.getBoundingClientRect();
    if (box.bottom <= head) continue;
    const key = tr.dataset.logId !== undefined ? `row:${tr.dataset.logId}` : `details:${tr.dataset.detailsOf}`;
    return { key, top: box.top };
  }
  return null;
}

function findAnchor(table: HTMLTableElement | null, key: string): HTMLElement | null {
  const [kind, id] = key.split(':');
  const selector = kind === 'row' ? `tr[data-log-id="${id}"]` : `tr[data-details-of="${id}"]`;
  return table?.querySelector<HTMLElement>(selector) ?? null;
}

interface RowProps {
  row: AgentLog;
  open: boolean;
  /** The row that the Tab key reaches. */
  tabStop: boolean;
  onToggle: (id: number) => void;
}

// A streamed row re-renders the list; the rows that did not change (the same
// object, the same open state) keep what they rendered last time.
const LogRow = memo(function LogRow({ row, open, tabStop, onToggle }: RowProps) {
  const { t, locale } = useI18n();
  const description = descriptionText(row, t);
  const time = formatTimestamp(row.timestamp, locale);
  return (
    <tr
      data-log-id={row.id}
      class={`log-row level-${row.risk_level} ${row.archived_at ? 'archived' : ''} ${open ? 'open' : ''}`}
      tabIndex={tabStop ? 0 : -1}
      aria-level={1}
      aria-expanded={open}
      onClick={() => onToggle(row.id)}
    >
      <td class="cell-time" title={time}>{time}</td>
      <td class="cell-agent ellipsis">{row.agent_name}</td>
      <td class="cell-project ellipsis" title={row.project_root ?? ''}>
        {lastSegment(row.project_root)}
      </td>
      <td class="cell-action ellipsis">{actionText(row, t)}</td>
      <td class="cell-description ellipsis" title={description}>
        {description}
      </td>
      <td class="cell-risk">
        <RiskBadge level={row.risk_level} />
      </td>
    </tr>
  );
});
