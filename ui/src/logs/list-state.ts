// How the list's rows, counters and known agents and projects change when a
// row is streamed in or a list answer arrives.
import { LIST_LIMIT, rowMatchesFilter, type LogFilter } from './filter';
import { lastSegment, normalizeRow, type AgentLog } from './row';

export interface Counters {
  total: number;
  critical: number;
  warning: number;
}

export interface KnownAgent {
  agent_name: string;
}

export interface KnownProject {
  project_name: string;
  project_root: string;
}

export interface ListState {
  rows: AgentLog[];
  counters: Counters;
  agents: KnownAgent[];
  projects: KnownProject[];
}

export const ZERO_COUNTERS: Counters = { total: 0, critical: 0, warning: 0 };

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function readCounters(data: unknown): Counters | null {
  if (data === null || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  return { total: count(d.total), critical: count(d.critical), warning: count(d.warning) };
}

export function readAgents(data: unknown): KnownAgent[] | null {
  if (!Array.isArray(data)) return null;
  return data
    .filter((a) => a && typeof a === 'object' && typeof a.agent_name === 'string')
    .map((a) => ({ agent_name: a.agent_name as string }));
}

export function readProjects(data: unknown): KnownProject[] | null {
  if (!Array.isArray(data)) return null;
  return data
    .filter((p) => p && typeof p === 'object' && typeof p.project_name === 'string' && typeof p.project_root === 'string')
    .map((p) => ({ project_name: p.project_name as string, project_root: p.project_root as string }));
}

export function addKnownAgent(agents: KnownAgent[], name: string, locale: string): KnownAgent[] {
  const trimmed = name.trim();
  if (trimmed === '' || agents.some((a) => a.agent_name === trimmed)) return agents;
  return [...agents, { agent_name: trimmed }].sort((a, b) => a.agent_name.localeCompare(b.agent_name, locale));
}

export function addKnownProject(projects: KnownProject[], root: string | null, locale: string): KnownProject[] {
  const trimmed = (root ?? '').trim();
  if (trimmed === '' || projects.some((p) => p.project_root === trimmed)) return projects;
  return [...projects, { project_root: trimmed, project_name: lastSegment(trimmed) }].sort((a, b) =>
    a.project_name.localeCompare(b.project_name, locale),
  );
}

/**
 * A row announced on the stream: counted, its agent and project learned, and
 * listed on top when it passes the filter. A row already listed (seen again
 * after a reconnect) changes nothing.
 */
export function applyStreamedRow(state: ListState, row: AgentLog, filter: LogFilter, locale: string): ListState {
  return applyStreamedRows(state, [row], filter, locale);
}

/**
 * Rows announced on the stream, oldest first, applied as one change: each is
 * handled as applyStreamedRow would, in arrival order, so the newest ends on
 * top and the counters rise by exactly the rows taken.
 */
export function applyStreamedRows(state: ListState, rows: readonly AgentLog[], filter: LogFilter, locale: string): ListState {
  const listed = new Set(state.rows.map((r) => r.id));
  const onTop: AgentLog[] = [];
  let { total, critical, warning } = state.counters;
  let { agents, projects } = state;
  for (const row of rows) {
    if (listed.has(row.id)) continue;
    total += 1;
    if (row.risk_level === 'critical') critical += 1;
    if (row.risk_level === 'warning') warning += 1;
    agents = addKnownAgent(agents, row.agent_name, locale);
    projects = addKnownProject(projects, row.project_root, locale);
    if (rowMatchesFilter(row, filter)) {
      listed.add(row.id);
      onTop.push(row);
    }
  }
  if (total === state.counters.total) return state;
  onTop.reverse();
  return {
    rows: onTop.length === 0 ? state.rows : [...onTop, ...state.rows].slice(0, LIST_LIMIT),
    counters: { total, critical, warning },
    agents,
    projects,
  };
}

/**
 * The rows of a list answer, with the rows streamed in while the request ran
 * kept on top when they pass the filter (the answer may predate them).
 */
export function mergeListAnswer(answer: AgentLog[], streamedMeanwhile: AgentLog[], filter: LogFilter): AgentLog[] {
  const seen = new Set<number>();
  const merged: AgentLog[] = [];
  const late = streamedMeanwhile.filter((r) => rowMatchesFilter(r, filter));
  for (const row of [...late, ...answer]) {
    if (seen.has(row.id)) continue;
    seen.add(row.id);
    merged.push(row);
  }
  return merged.slice(0, LIST_LIMIT);
}

/** A message on the stream is used only when it is a JSON object with an integer `id`. */
export function streamedRow(data: unknown): AgentLog | null {
  if (typeof data !== 'string') return null;
  try {
    return normalizeRow(JSON.parse(data));
  } catch {
    return null;
  }
}
