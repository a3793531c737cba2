import { describe, expect, it } from 'vitest';
import { START_FILTER } from './filter';
import { addKnownAgent, addKnownProject, applyStreamedRow, mergeListAnswer, readCounters, streamedRow, ZERO_COUNTERS, type ListState } from './list-state';
import { normalizeRow, type AgentLog } from './row';

const row = (id: number, over: Record<string, unknown> = {}): AgentLog =>
  normalizeRow({ id, agent_name: 'Claude', action_type: 'shell_execute', risk_level: 'critical', command: 'x', ...over })!;

const empty: ListState = { rows: [], counters: ZERO_COUNTERS, agents: [], projects: [] };

describe('applyStreamedRow', () => {
  it('counts every row and lists only those that pass the filter', () => {
    let s = applyStreamedRow(empty, row(1), START_FILTER, 'en');
    s = applyStreamedRow(s, row(2, { risk_level: 'safe' }), START_FILTER, 'en');
    s = applyStreamedRow(s, row(3, { risk_level: 'warning' }), START_FILTER, 'en');
    expect(s.rows.map((r) => r.id)).toEqual([3, 1]);
    expect(s.counters).toEqual({ total: 3, critical: 1, warning: 1 });
  });

  it('a row already listed is not listed or counted twice', () => {
    const s = applyStreamedRow(empty, row(1), START_FILTER, 'en');
    expect(applyStreamedRow(s, row(1), START_FILTER, 'en')).toBe(s);
  });

  it('keeps at most 200 rows, dropping the oldest', () => {
    const rows = Array.from({ length: 200 }, (_, k) => row(200 - k));
    const s = applyStreamedRow({ ...empty, rows }, row(201), {}, 'en');
    expect(s.rows).toHaveLength(200);
    expect(s.rows[0].id).toBe(201);
    expect(s.rows[199].id).toBe(2);
  });

  it('learns agents and projects, sorted', () => {
    let s = applyStreamedRow(empty, row(1, { agent_name: ' Codex ', project_root: 'C:\\w\\zeta\\' }), {}, 'en');
    s = applyStreamedRow(s, row(2, { agent_name: 'Claude', project_root: '/h/alpha' }), {}, 'en');
    s = applyStreamedRow(s, row(3, { agent_name: '  ', project_root: '  ' }), {}, 'en');
    expect(s.agents).toEqual([{ agent_name: 'Claude' }, { agent_name: 'Codex' }]);
    expect(s.projects).toEqual([
      { project_root: '/h/alpha', project_name: 'alpha' },
      { project_root: 'C:\\w\\zeta\\', project_name: 'zeta' },
    ]);
    expect(addKnownAgent(s.agents, 'Codex', 'en')).toBe(s.agents);
    expect(addKnownProject(s.projects, '/h/alpha', 'en')).toBe(s.projects);
  });
});

describe('mergeListAnswer', () => {
  it('keeps rows streamed during the request on top, once each', () => {
    const merged = mergeListAnswer([row(5), row(4)], [row(6), row(5), row(7, { risk_level: 'info' })], START_FILTER);
    expect(merged.map((r) => r.id)).toEqual([6, 5, 4]);
  });
});

describe('readCounters', () => {
  it('reads numbers and refuses non-objects', () => {
    expect(readCounters({ total: 3, critical: '1' })).toEqual({ total: 3, critical: 0, warning: 0 });
    expect(readCounters(null)).toBeNull();
  });
});

describe('streamedRow', () => {
  it.each([
    ['{"id":4,"risk_level":"WARNING"}', 4],
    ['not json', null],
    ['[1,2]', null],
    ['{"id":"4"}', null],
    ['{"id":4.5}', null],
    ['null', null],
    ['', null],
  ])('%s', (data, id) => {
    expect(streamedRow(data)?.id ?? null).toBe(id);
  });
});
