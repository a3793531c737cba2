// Collects the messages of the live stream and hands them on in batches.
//
// Every list update re-renders the list, and the stream can deliver hundreds
// of rows a second: one update per message kept the page busy long after a
// burst and made key presses wait for seconds. Messages are instead gathered
// and applied together once per animation frame, and at the latest after
// FLUSH_MS (a hidden window gets no frames), in arrival order and without
// dropping any.

/** The longest a message waits when no frame comes. */
export const FLUSH_MS = 100;
/** A queue this long is handed on at once, so a stalled page cannot grow it without end. */
export const PENDING_LIMIT = 5000;

/** Calls `run` once, soon; answers a function that cancels the call. */
export type Schedule = (run: () => void) => () => void;

/** The next animation frame or FLUSH_MS, whichever comes first. */
export const nextFrameOrTimeout: Schedule = (run) => {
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

export function createStreamBatcher<T>(apply: (items: T[]) => void, schedule: Schedule = nextFrameOrTimeout): StreamBatcher<T> {
  let pending: T[] = [];
  let cancel: (() => void) | null = null;

  const flush = () => {
    if (cancel) {
      cancel();
      cancel = null;
    }
    if (pending.length === 0) return;
    const batch = pending;
    pending = [];
    apply(batch);
  };

  return {
    push(item) {
      pending.push(item);
      if (pending.length >= PENDING_LIMIT) flush();
      else if (!cancel) cancel = schedule(flush);
    },
    flush,
    close: flush,
  };
}
