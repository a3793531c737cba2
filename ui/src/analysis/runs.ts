// Analyses that are running, by record id. A provider call outlives the panel
// that started it: it goes on, and is paid for, when the row is refreshed
// from the list or its details close. So a run belongs to its record, not to
// a panel: its answer is cached and handed to the next panel that shows the
// record, and no second run of that record starts until the first has ended.
import { failureText } from '../lib/bridge';
import { isValidAnswer, type AnalysisAnswer } from './cache';

export interface RunTarget {
  provider: string;
  locale: string;
  level: string;
}

/** How a run ended: its answer, or its failure text (empty when it had none). */
export interface RunOutcome extends RunTarget {
  answer: AnalysisAnswer | null;
  error: string | null;
}

/** Outcomes that no panel has shown yet; each needs a paid call, but bound them all the same. */
export const MAX_UNSHOWN_OUTCOMES = 50;

const running = new Map<number, RunTarget>();
const unshown = new Map<number, RunOutcome>();
const listeners = new Set<() => void>();

function notify(): void {
  for (const listener of [...listeners]) listener();
}

export function runningAnalysis(logId: number): RunTarget | undefined {
  return running.get(logId);
}

/**
 * Starts `call` for the record unless one of its runs is still going (then
 * answers false). A valid answer is passed to `store` before any panel hears
 * of it, so it is kept even when no panel shows the record any more.
 */
export function startAnalysis(
  logId: number, target: RunTarget, call: () => Promise<unknown>, store: (answer: AnalysisAnswer) => void,
): boolean {
  if (running.has(logId)) return false;
  running.set(logId, target);
  unshown.delete(logId);
  const finish = (outcome: RunOutcome) => {
    running.delete(logId);
    unshown.set(logId, outcome);
    while (unshown.size > MAX_UNSHOWN_OUTCOMES) unshown.delete(unshown.keys().next().value as number);
    notify();
  };
  notify();
  Promise.resolve()
    .then(call)
    .then(
      (result) => {
        if (!isValidAnswer(result)) return finish({ ...target, answer: null, error: '' });
        try {
          store(result);
        } catch {
          // A full storage loses the cache entry, not the answer.
        }
        finish({ ...target, answer: result, error: null });
      },
      (reason) => finish({ ...target, answer: null, error: failureText(reason) }),
    );
  return true;
}

/** The outcome of the record's last run if no panel has shown it yet; it is handed out once. */
export function takeOutcome(logId: number): RunOutcome | undefined {
  const outcome = unshown.get(logId);
  unshown.delete(logId);
  return outcome;
}

/** Calls `listener` whenever a run starts or ends; answers the unsubscribe function. */
export function subscribeRuns(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
