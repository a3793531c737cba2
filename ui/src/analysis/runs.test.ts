import { describe, expect, it } from 'vitest';
import { MAX_UNSHOWN_OUTCOMES, runningAnalysis, startAnalysis, subscribeRuns, takeOutcome } from './runs';

const TARGET = { provider: 'openai', locale: 'en', level: 'critical' };
const ANSWER = { risk: ['r'], advice: [], follow_up: [] };
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('analysis runs', () => {
  it('allow one run per record at a time and hand its outcome out once', async () => {
    let release: (value: unknown) => void = () => {};
    const stored: unknown[] = [];
    const events: boolean[] = [];
    const stop = subscribeRuns(() => events.push(runningAnalysis(1) !== undefined));
    expect(startAnalysis(1, TARGET, () => new Promise((r) => { release = r; }), (a) => stored.push(a))).toBe(true);
    expect(startAnalysis(1, TARGET, async () => ANSWER, (a) => stored.push(a))).toBe(false);
    expect(runningAnalysis(1)).toEqual(TARGET);
    await settled();
    expect(takeOutcome(1)).toBeUndefined();
    release(ANSWER);
    await settled();
    stop();
    expect(runningAnalysis(1)).toBeUndefined();
    expect(stored).toEqual([ANSWER]);
    expect(events).toEqual([true, false]);
    expect(takeOutcome(1)).toEqual({ ...TARGET, answer: ANSWER, error: null });
    expect(takeOutcome(1)).toBeUndefined();
  });

  it.each([
    ['a rejection with its text', () => Promise.reject('Provider API request failed: 401'), 'Provider API request failed: 401'],
    ['a rejection without text', () => Promise.reject(new Error('')), ''],
    ['an answer that is no analysis', async () => ({ risk: 'high' }), ''],
    ['a call that throws at once', () => { throw 'no bridge'; }, 'no bridge'],
  ])('end as failures: %s', async (_name, call, error) => {
    const stored: unknown[] = [];
    startAnalysis(2, TARGET, call as () => Promise<unknown>, (a) => stored.push(a));
    await settled();
    expect(takeOutcome(2)).toEqual({ ...TARGET, answer: null, error });
    expect(stored).toEqual([]);
  });

  it('keep the answer when storing it fails', async () => {
    startAnalysis(3, TARGET, async () => ANSWER, () => { throw new Error('quota exceeded'); });
    await settled();
    expect(takeOutcome(3)?.answer).toEqual(ANSWER);
  });

  it('keep a bounded number of outcomes that no panel took', async () => {
    for (let id = 100; id < 100 + MAX_UNSHOWN_OUTCOMES + 5; id++) startAnalysis(id, TARGET, async () => ANSWER, () => {});
    await settled();
    expect(takeOutcome(100)).toBeUndefined();
    expect(takeOutcome(104)).toBeUndefined();
    expect(takeOutcome(105)?.answer).toEqual(ANSWER);
    expect(takeOutcome(100 + MAX_UNSHOWN_OUTCOMES + 4)?.answer).toEqual(ANSWER);
  });
});
