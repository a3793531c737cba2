// The stored port of the local agent server and the base address of its HTTP
// API. A stored text that is not a port in 1..65535 gives no base address, so
// no request is sent to an address made from it.
import { invoke, isInShell } from './bridge';
import { readItem, writeItem } from './storage';

export const PORT_STORAGE_KEY = 'mcp_port';
export const DEFAULT_PORT = '43117';
export const PORT_CHANGED_EVENT = 'mcp-port-changed';

export function getStoredMcpPort(): string {
  return readItem(PORT_STORAGE_KEY) ?? DEFAULT_PORT;
}

export function setStoredMcpPort(port: string): void {
  writeItem(PORT_STORAGE_KEY, port);
  if (typeof window !== 'undefined') {
    window.dispatchEvent(new CustomEvent(PORT_CHANGED_EVENT, { detail: { port } }));
  }
}

/** A whole decimal number from 1 to 65535, else null. */
export function parsePort(text: string): number | null {
  if (!/^[0-9]{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

export function mcpBaseUrlFor(portText: string): string | null {
  const port = parsePort(portText);
  return port === null ? null : `http://127.0.0.1:${port}`;
}

export function getMcpBaseUrl(): string | null {
  return mcpBaseUrlFor(getStoredMcpPort());
}

/** Brings the stored port in line with the program's; answers the port text. */
export async function syncStoredMcpPort(): Promise<string> {
  const stored = getStoredMcpPort();
  if (!isInShell()) return stored;
  try {
    const answer = await invoke<unknown>('get_mcp_port');
    // Only a port number replaces the stored text.
    if (typeof answer !== 'number' || parsePort(String(answer)) === null) return stored;
    const port = String(answer);
    if (port !== stored) setStoredMcpPort(port);
    return port;
  } catch {
    return stored;
  }
}
