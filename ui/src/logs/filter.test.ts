import { describe, expect, it } from 'vitest';
import { hasAnyMember, logsPath, metricsPath, rowMatchesFilter, START_FILTER, toggleRiskLevel, withMember, type LogFilter } from './filter';
import { normalizeRow } from './row';

describe('logsPath', () => {
  it.each<[LogFilter, string]>([
    [START_FILTER, '/logs?risk_level=critical%2Cwarning&limit=200'],
    [{}, '/logs?limit=200'],
    [
      { search: 'a&b=c d+e', include_archived: true, project_name: 'app', action_type: 'note', agent_name: 'Claude', risk_levels: ['safe'] },
      '/logs?risk_level=safe&agent_name=Claude&action_type=note&project_name=app&search=a%26b%3Dc+d%2Be&include_archived=1&limit=200',
    ],
  ])('%j', (filter, expected) => {
    expect(logsPath(filter)).toBe(expected);
  });

  it('metrics only look at the archive box', () => {
    expect(metricsPath(false)).toBe('/logs/metrics?');
    expect(metricsPath(true)).toBe('/logs/metrics?include_archived=1');
  });
});

describe('filter members', () => {
  it('removes members that become empty', () => {
    let f = toggleRiskLevel(toggleRiskLevel(START_FILTER, 'critical'), 'warning');
    expect(f).toEqual({});
    expect(logsPath(f)).not.toContain('risk_level');
    f = toggleRiskLevel(f, 'info');
    expect(f.risk_levels).toEqual(['info']);
    f = withMember(withMember(f, 'search', 'x'), 'search', '');
    f = withMember(withMember(f, 'include_archived', true), 'include_archived', false);
    expect(f).toEqual({ risk_levels: ['info'] });
    expect(hasAnyMember({})).toBe(false);
    expect(hasAnyMember(f)).toBe(true);
  });
});

describe('rowMatchesFilter', () => {
  const r = normalizeRow({
    id: 1, agent_name: ' Claude ', project_root: 'C:\\work\\App\\', command: 'npm run build', note: null,
    output: '', risk_level: 'warning', action_type: 'shell_execute', matched_pattern: 'npm install package',
  })!;

  it.each<[LogFilter, boolean]>([
    [{}, true],
    [START_FILTER, true],
    [{ risk_levels: ['critical'] }, false],
    [{ risk_levels: [' WARNING '] }, true],
    [{ agent_name: 'claude' }, true],
    [{ agent_name: 'codex' }, false],
    [{ action_type: 'SHELL_EXECUTE' }, true],
    [{ action_type: 'note' }, false],
    [{ project_name: 'app' }, true],
    [{ project_name: 'work' }, false],
    [{ search: 'NPM RUN' }, true],
    [{ search: 'install package' }, true],
    [{ search: 'c:\\work' }, true],
    [{ search: 'build warning' }, true],
    [{ search: 'rm -rf' }, false],
    [{ search: 'null' }, false],
    [{ include_archived: true, risk_levels: ['info'] }, false],
  ])('%j gives %s', (filter, expected) => {
    expect(rowMatchesFilter(r, filter)).toBe(expected);
  });
});
