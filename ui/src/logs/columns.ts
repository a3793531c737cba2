// Column widths of the list, in per cent of the table width.

export interface Column {
  id: 'time' | 'agent' | 'project' | 'action' | 'description' | 'risk';
  heading: string;
  width: number;
  min: number;
}

export const COLUMNS: readonly Column[] = [
  { id: 'time', heading: 'columns.time', width: 16, min: 12 },
  { id: 'agent', heading: 'columns.agent', width: 9, min: 7 },
  { id: 'project', heading: 'columns.project', width: 12, min: 8 },
  { id: 'action', heading: 'columns.action', width: 11, min: 8 },
  { id: 'description', heading: 'columns.description', width: 44, min: 24 },
  { id: 'risk', heading: 'columns.risk', width: 8, min: 6 },
];

export const defaultWidths = (): number[] => COLUMNS.map((c) => c.width);

/**
 * Widths while the grip right of column i is dragged by `delta` per cent from
 * the widths at the start of the drag: only columns i and i+1 change, and
 * neither goes below its minimum.
 */
export function dragWidths(start: readonly number[], i: number, delta: number): number[] {
  const lower = COLUMNS[i].min - start[i];
  const upper = start[i + 1] - COLUMNS[i + 1].min;
  const d = Math.min(Math.max(delta, lower), upper);
  const next = [...start];
  next[i] = start[i] + d;
  next[i + 1] = start[i + 1] - d;
  return next;
}

/**
 * Resets column i to its default width. Freed width goes to column i+1;
 * needed width is taken from the columns to the right, nearest first, then
 * from those to the left, each down to its minimum; what cannot be found is
 * not given to column i.
 */
export function resetColumn(widths: readonly number[], i: number): number[] {
  const next = [...widths];
  const diff = COLUMNS[i].width - widths[i];
  if (Math.abs(diff) < 0.01) return next;
  if (diff < 0) {
    next[i] = COLUMNS[i].width;
    next[i + 1] = widths[i + 1] - diff;
    return next;
  }
  let needed = diff;
  const donors = [...COLUMNS.keys()].filter((j) => j > i).concat([...COLUMNS.keys()].filter((j) => j < i).reverse());
  for (const j of donors) {
    if (needed <= 0) break;
    const give = Math.min(needed, Math.max(0, next[j] - COLUMNS[j].min));
    next[j] -= give;
    needed -= give;
  }
  next[i] = widths[i] + diff - needed;
  return next;
}

/** How far one press of an arrow key moves a grip, in per cent. */
export const GRIP_KEY_STEP = 1;

/**
 * Widths after a key pressed on the grip right of column i: the arrows move
 * it one step, Home and End as far as the two columns allow, and Enter resets
 * column i as a double click does; null for a key that does nothing there.
 */
export function gripKeyWidths(widths: readonly number[], i: number, key: string): number[] | null {
  switch (key) {
    case 'ArrowLeft':
      return dragWidths(widths, i, -GRIP_KEY_STEP);
    case 'ArrowRight':
      return dragWidths(widths, i, GRIP_KEY_STEP);
    case 'Home':
      return dragWidths(widths, i, -Infinity);
    case 'End':
      return dragWidths(widths, i, Infinity);
    case 'Enter':
      return resetColumn(widths, i);
    default:
      return null;
  }
}

/** The widths column i can take while the grip right of it moves. */
export function gripRange(widths: readonly number[], i: number): { min: number; max: number } {
  return { min: COLUMNS[i].min, max: widths[i] + widths[i + 1] - COLUMNS[i + 1].min };
}
