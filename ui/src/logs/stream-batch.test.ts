import { describe, expect, it } from 'vitest';
import { START_FILTER } from './filter';
import { applyStreamedRows, ZERO_COUNTERS, type ListState } from './list-state';
import { normalizeRow, type AgentLog } from './row';
import { createStreamBatcher, FLUSH_MS, PENDING_LIMIT, type Schedule } from './stream-batch';

const LEVELS = ['critical', 'warning', 'info', 'safe'];
const row = (id: number): AgentLog =>
  normalizeRow({ id, agent_name: `agent-${id % 3}`, action_type: 'shell_execute', risk_level: LEVELS[id % 4], command: 'x' })!;

/** A stand-in for the frame clock: the test decides when the frame comes. */
function manualFrames() {
  const waiting: (() => void)[] = [];
  const delays: number[] = [];
  const schedule: Schedule = (run, delayMs) => {
    waiting.push(run);
    delays.push(delayMs);
    return () => {
      const k = waiting.indexOf(run);
      if (k >= 0) waiting.splice(k, 1);
    };
  };
  return { schedule, waiting, delays, frame: () => waiting.splice(0).forEach((run) => run()) };
}

describe('streamed rows arriving together', () => {
  it('make one list update, in arrival order, with exact counters', () => {
    const frames = manualFrames();
    let state: ListState = { rows: [], counters: ZERO_COUNTERS, agents: [], projects: [] };
    let updates = 0;
    const batcher = createStreamBatcher<AgentLog>((batch) => {
      updates += 1;
      state = applyStreamedRows(state, batch, START_FILTER, 'en');
    }, frames.schedule);

    const posted = Array.from({ length: 500 }, (_, k) => row(k + 1));
    posted.forEach((r) => batcher.push(r));
    expect(updates).toBe(0);
    expect(frames.waiting).toHaveLength(1);
    frames.frame();

    expect(updates).toBe(1);
    const listed = posted.filter((r) => r.risk_level === 'critical' || r.risk_level === 'warning');
    expect(state.rows.map((r) => r.id)).toEqual(listed.reverse().slice(0, 200).map((r) => r.id));
    expect(state.counters).toEqual({
      total: posted.length,
      critical: posted.filter((r) => r.risk_level === 'critical').length,
      warning: posted.filter((r) => r.risk_level === 'warning').length,
    });
    expect(state.agents.map((a) => a.agent_name)).toEqual(['agent-0', 'agent-1', 'agent-2']);

    // Nothing is left over for a later frame.
    frames.frame();
    expect(updates).toBe(1);
  });

  it('a message after a quiet spell goes at the next frame; while they keep coming, one batch per interval', () => {
    const frames = manualFrames();
    let clock = 1000;
    const batches: number[][] = [];
    const batcher = createStreamBatcher<number>((batch) => batches.push(batch), frames.schedule, () => clock);
    batcher.push(1);
    batcher.push(2);
    frames.frame();
    clock += 30;
    batcher.push(3);
    clock += FLUSH_MS;
    batcher.push(4);
    frames.frame();
    clock += 2 * FLUSH_MS;
    batcher.push(5);
    expect(frames.delays).toEqual([0, FLUSH_MS - 30, 0]);
    expect(batches).toEqual([[1, 2], [3, 4]]);
  });

  it('closing hands on what is queued and cancels the scheduled batch', () => {
    const frames = manualFrames();
    const batches: number[][] = [];
    const batcher = createStreamBatcher<number>((batch) => batches.push(batch), frames.schedule);
    batcher.push(1);
    batcher.push(2);
    frames.frame();
    batcher.push(3);
    batcher.close();
    expect(frames.waiting).toHaveLength(0);
    expect(batches).toEqual([[1, 2], [3]]);
    batcher.flush();
    expect(batches).toHaveLength(2);
  });

  it('a queue that reaches its limit is handed on without waiting for a frame', () => {
    const frames = manualFrames();
    const sizes: number[] = [];
    const batcher = createStreamBatcher<number>((batch) => sizes.push(batch.length), frames.schedule);
    for (let k = 0; k < PENDING_LIMIT + 1; k += 1) batcher.push(k);
    expect(sizes).toEqual([PENDING_LIMIT]);
    frames.frame();
    expect(sizes).toEqual([PENDING_LIMIT, 1]);
  });
});

describe('applyStreamedRows', () => {
  const empty: ListState = { rows: [], counters: ZERO_COUNTERS, agents: [], projects: [] };

  it('a row listed already, or twice in one batch, is listed and counted once', () => {
    const s = applyStreamedRows(empty, [row(1), row(2)], START_FILTER, 'en');
    const again = applyStreamedRows(s, [row(1), row(5), row(5)], START_FILTER, 'en');
    expect(again.rows.map((r) => r.id)).toEqual([5, 1]);
    expect(again.counters).toEqual({ total: 3, critical: 0, warning: 2 });
    expect(applyStreamedRows(again, [row(5)], START_FILTER, 'en')).toBe(again);
  });

  it('a batch of rows that do not match keeps the listed rows as they are', () => {
    const s = applyStreamedRows(empty, [row(1)], START_FILTER, 'en');
    const next = applyStreamedRows(s, [row(2), row(3)], START_FILTER, 'en');
    expect(next.rows).toBe(s.rows);
    expect(next.counters.total).toBe(3);
  });
});
