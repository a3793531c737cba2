// The table of rows with resizable columns; a row opens its details on a click,
// or on Enter or Space when it has the focus.
import { useRef, useState } from 'preact/hooks';
import { memo } from 'preact/compat';
import type { ComponentChildren } from 'preact';
import { useI18n } from '../../app/i18n';
import { RiskBadge } from '../../components/RiskBadge';
import { formatTimestamp } from '../../format/format';
import { COLUMNS, defaultWidths, dragWidths, resetColumn } from '../../logs/columns';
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

  return (
    <table class="log-table" ref={table}>
      <colgroup>
        {widths.map((w, i) => (
          <col key={COLUMNS[i].id} style={{ width: `${w}%` }} />
        ))}
      </colgroup>
      <thead>
        <tr>
          {COLUMNS.map((column, i) => (
            <th key={column.id}>
              {t(column.heading)}
              {i < COLUMNS.length - 1 && (
                <span
                  class="col-grip"
                  onMouseDown={(e) => startDrag(i, e)}
                  onDblClick={() => setWidths((w) => resetColumn(w, i))}
                />
              )}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => {
          const open = expanded.has(row.id);
          return [
            <LogRow key={row.id} row={row} open={open} onToggle={onToggle} />,
            open && (
              <tr key={`${row.id}-details`} class={`details-row level-${row.risk_level}`}>
                <td colSpan={COLUMNS.length}>{details(row)}</td>
              </tr>
            ),
          ];
        })}
      </tbody>
    </table>
  );
}

interface RowProps {
  row: AgentLog;
  open: boolean;
  onToggle: (id: number) => void;
}

// A streamed row re-renders the list; the rows that did not change (the same
// object, the same open state) keep what they rendered last time.
const LogRow = memo(function LogRow({ row, open, onToggle }: RowProps) {
  const { t, locale } = useI18n();
  const description = descriptionText(row, t);
  const time = formatTimestamp(row.timestamp, locale);
  return (
    <tr
      data-log-id={row.id}
      class={`log-row level-${row.risk_level} ${row.archived_at ? 'archived' : ''} ${open ? 'open' : ''}`}
      tabIndex={0}
      aria-expanded={open}
      onClick={() => onToggle(row.id)}
      onKeyDown={(e) => {
        // Enter or Space on the row itself, as a click does; keys
        // typed inside the opened details are theirs.
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        onToggle(row.id);
      }}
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
