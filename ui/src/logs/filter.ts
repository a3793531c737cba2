// The list filter: the query it sends and the test that streamed rows must pass.
import { lastSegment, type AgentLog } from './row';

export const RISK_LEVELS = ['critical', 'warning', 'info', 'safe'] as const;
export const ACTION_TYPES = ['note', 'shell_execute', 'read_file', 'other'] as const;
export const LIST_LIMIT = 200;

export interface LogFilter {
  risk_levels?: string[];
  agent_name?: string;
  project_name?: string;
  action_type?: string;
  search?: string;
  include_archived?: boolean;
}

export const START_FILTER: LogFilter = { risk_levels: ['critical', 'warning'] };

type Member = keyof LogFilter;

/** Sets one member; an empty value removes it from the filter. */
export function withMember<K extends Member>(filter: LogFilter, key: K, value: LogFilter[K]): LogFilter {
  const next: LogFilter = { ...filter };
  const empty = value === undefined || value === '' || value === false || (Array.isArray(value) && value.length === 0);
  if (empty) delete next[key];
  else next[key] = value;
  return next;
}

export function toggleRiskLevel(filter: LogFilter, level: string): LogFilter {
  const levels = filter.risk_levels ?? [];
  const next = levels.includes(level) ? levels.filter((l) => l !== level) : [...levels, level];
  return withMember(filter, 'risk_levels', next);
}

export function hasAnyMember(filter: LogFilter): boolean {
  return Object.keys(filter).length > 0;
}

export function logsPath(filter: LogFilter): string {
  const query = new URLSearchParams();
  if (filter.risk_levels?.length) query.set('risk_level', filter.risk_levels.join(','));
  if (filter.agent_name) query.set('agent_name', filter.agent_name);
  if (filter.action_type) query.set('action_type', filter.action_type);
  if (filter.project_name) query.set('project_name', filter.project_name);
  if (filter.search) query.set('search', filter.search);
  if (filter.include_archived) query.set('include_archived', '1');
  query.set('limit', String(LIST_LIMIT));
  return `/logs?${query.toString()}`;
}

export function metricsPath(includeArchived: boolean): string {
  return includeArchived ? '/logs/metrics?include_archived=1' : '/logs/metrics?';
}

const fold = (text: string | null | undefined) => (text ?? '').trim().toLowerCase();

/** Whether a streamed row belongs in the list under the filter (archiving is not tested). */
export function rowMatchesFilter(row: AgentLog, filter: LogFilter): boolean {
  if (filter.risk_levels?.length && !filter.risk_levels.some((l) => fold(l) === fold(row.risk_level))) return false;
  if (filter.action_type && fold(filter.action_type) !== fold(row.action_type)) return false;
  if (filter.agent_name && fold(filter.agent_name) !== fold(row.agent_name)) return false;
  if (filter.project_name && fold(filter.project_name) !== fold(lastSegment(row.project_root))) return false;
  if (filter.search) {
    const haystack = [
      row.agent_name,
      row.project_root,
      row.project_root === null ? null : lastSegment(row.project_root),
      row.action_type,
      row.command,
      row.note,
      row.output,
      row.risk_level,
      row.matched_pattern,
    ]
      .filter((v): v is string => typeof v === 'string' && v !== '')
      .join(' ')
      .toLowerCase();
    if (!haystack.includes(filter.search.toLowerCase())) return false;
  }
  return true;
}
