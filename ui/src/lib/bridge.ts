// The invoke bridge to the program's commands. The desktop program installs
// `window.__QUILLFEN_INVOKE__` before the page's scripts run; in a plain
// browser it is absent and every call is refused.

export type InvokeFunction = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

declare global {
  interface Window {
    __QUILLFEN_INVOKE__?: InvokeFunction;
  }
}

export const NO_BRIDGE = 'Quillfen invoke bridge is not available';

function bridgeFunction(): InvokeFunction | null {
  const candidate = typeof window === 'undefined' ? undefined : window.__QUILLFEN_INVOKE__;
  return typeof candidate === 'function' ? candidate : null;
}

export function isInShell(): boolean {
  return bridgeFunction() !== null;
}

/**
 * The plain text of a rejection: commands reject with their error text. The
 * missing bridge is no command's error and has no text here, so that every
 * view shows its own failure text, in the page's language, instead.
 */
export function failureText(reason: unknown): string {
  if (reason === NO_BRIDGE) return '';
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return '';
}

/** Runs a command; a failure rejects with the command's error text (a string). */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = bridgeFunction();
  if (!bridge) throw NO_BRIDGE;
  try {
    return (await bridge(cmd, args)) as T;
  } catch (reason) {
    throw failureText(reason);
  }
}
