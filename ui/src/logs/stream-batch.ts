// Collects the messages of the live stream and hands them on in batches.
//
// Every list update re-renders the list, and the stream can deliver hundreds
// of rows a second: one update per message kept the page busy long after a
// burst and made key presses wait for seconds. Messages are instead gathered
// and applied together in arrival order, without dropping any: a message
// after a quiet spell at the next animation frame, and while messages keep
// coming at most one batch per FLUSH_MS, so that a busy stream leaves most of
// each second to the user. A hidden window gets no frames; there a batch
// waits FLUSH_MS at most.

/** The shortest time between two batches, and the longest wait for a frame. */
export const FLUSH_MS = 100;
/** A queue this long is handed on at once, so a stalled page cannot grow it without end. */
export const PENDING_LIMIT = 5000;

/** Calls `run` once, after `delayMs` at the soonest; answers a function that cancels the call. */
export type Schedule = (run: () => void, delayMs: number) => () => void;

/** The first animation frame after `delayMs`, or FLUSH_MS later when no frame comes. */
export const nextFrameOrTimeout: Schedule = (run, delayMs) => {
  if (delayMs > 0) {
    let inner: (() => void) | null = null;
    const wait = setTimeout(() => {
      inner = nextFrameOrTimeout(run, 0);
    }, delayMs);
    return () => {
      clearTimeout(wait);
      inner?.();
    };
  }
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cancel();
    run();
  };
  const timer = setTimeout(once, FLUSH_MS);
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(once) : null;
  const cancel = () => {
    clearTimeout(timer);
    if (frame !== null) cancelAnimationFrame(frame);
  };
  return () => {
    done = true;
    cancel();
  };
};

export interface StreamBatcher<T> {
  /** Queues one message; the batch is handed on at the scheduled time. */
  push(item: T): void;
  /** Hands on what is queued now (nothing when the queue is empty). */
  flush(): void;
  /** Cancels the scheduled hand-over; queued messages are handed on first. */
  close(): void;
}

export function createStreamBatcher<T>(
  apply: (items: T[]) => void,
  schedule: Schedule = nextFrameOrTimeout,
  now: () => number = () => Date.now(),
): StreamBatcher<T> {
  let pending: T[] = [];
  let cancel: (() => void) | null = null;
  let lastFlush = -Infinity;

  const flush = () => {
    if (cancel) {
      cancel();
      cancel = null;
    }
    if (pending.length === 0) return;
    const batch = pending;
    pending = [];
    lastFlush = now();
    apply(batch);
  };

  return {
    push(item) {
      pending.push(item);
      if (pending.length >= PENDING_LIMIT) flush();
      else if (!cancel) cancel = schedule(flush, Math.max(0, lastFlush + FLUSH_MS - now()));
    },
    flush,
    close: flush,
  };
}
