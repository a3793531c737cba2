// HTTP requests to the local agent server. Every request is built on the base
// address at the moment it is made; answers of the log routes are envelopes.
import { getMcpBaseUrl } from './port';

export interface ApiEnvelope<T = unknown> {
  success: boolean;
  data: T;
  error: string | null;
}

export interface ApiAnswer {
  status: number;
  envelope: Partial<ApiEnvelope> | null;
}

export const INVALID_PORT = 'Invalid port';

export function isAbort(reason: unknown): boolean {
  return reason instanceof DOMException && reason.name === 'AbortError';
}

export function apiUrl(path: string): string {
  const base = getMcpBaseUrl();
  if (base === null) throw new Error(INVALID_PORT);
  return base + path;
}

/** Sends one request; an answer that is not a JSON object gives a null envelope. */
export async function apiRequest(
  path: string,
  options: { method?: string; body?: unknown; signal?: AbortSignal } = {},
): Promise<ApiAnswer> {
  const init: RequestInit = { method: options.method ?? 'GET', signal: options.signal, credentials: 'omit' };
  if (options.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(options.body);
  }
  const response = await fetch(apiUrl(path), init);
  let envelope: Partial<ApiEnvelope> | null = null;
  try {
    const parsed: unknown = await response.json();
    if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) envelope = parsed;
  } catch {
    envelope = null;
  }
  return { status: response.status, envelope };
}

/** The `data` of a successful envelope, or undefined for any other answer. */
export async function apiData(path: string, signal?: AbortSignal): Promise<unknown> {
  const { envelope } = await apiRequest(path, { signal });
  return envelope && envelope.success === true ? envelope.data : undefined;
}

export async function healthy(signal?: AbortSignal): Promise<boolean> {
  try {
    const response = await fetch(apiUrl('/health'), { signal, credentials: 'omit' });
    return response.status >= 200 && response.status <= 299;
  } catch {
    return false;
  }
}
