import { afterEach, describe, expect, it } from 'vitest';
import { invoke, isInShell, NO_BRIDGE } from './bridge';
import { loadByokSettings, OS_STORAGE_UNAVAILABLE } from './byok';
import { getStoredMcpPort, PORT_CHANGED_EVENT, syncStoredMcpPort } from './port';
import { MemoryStorage } from './storage';

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
const g = globalThis as unknown as { window?: unknown; localStorage?: unknown };

function page(bridge?: Invoke) {
  const win = Object.assign(new EventTarget(), { __QUILLFEN_INVOKE__: bridge });
  const store = new MemoryStorage();
  g.window = win;
  g.localStorage = store;
  const events: unknown[] = [];
  win.addEventListener(PORT_CHANGED_EVENT, (e) => events.push((e as CustomEvent).detail));
  return { store, events };
}

afterEach(() => {
  delete g.window;
  delete g.localStorage;
});

describe('invoke', () => {
  it('refuses every call without the bridge', async () => {
    page();
    expect(isInShell()).toBe(false);
    await expect(invoke('get_mcp_port')).rejects.toBe(NO_BRIDGE);
  });

  it('passes arguments and answers through, and rejects with plain text', async () => {
    const calls: unknown[] = [];
    page(async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'bad') throw 'Failed to write settings: disk full';
      if (cmd === 'worse') throw new Error('boom');
      if (cmd === 'odd') throw { code: 5 };
      return 43117;
    });
    await expect(invoke('get_mcp_port')).resolves.toBe(43117);
    await expect(invoke('bad', { a: 1 })).rejects.toBe('Failed to write settings: disk full');
    await expect(invoke('worse')).rejects.toBe('boom');
    await expect(invoke('odd')).rejects.toBe('');
    expect(calls[1]).toEqual(['bad', { a: 1 }]);
  });
});

describe('syncStoredMcpPort', () => {
  const answers: Invoke = async () => 50123;
  const failing: Invoke = async () => {
    throw 'no state';
  };
  it.each<[string, string | null, Invoke, string, unknown[]]>([
    ['the program answers another port', null, answers, '50123', [{ port: '50123' }]],
    ['both agree', '50123', answers, '50123', []],
    ['the command fails', '8080', failing, '8080', []],
    ['the answer is not a port', '8080', async () => 'abc', '8080', []],
    ['the answer is out of range', '8080', async () => 70000, '8080', []],
  ])('%s', async (_name, stored, answer, expected, events) => {
    const p = page(answer);
    if (stored !== null) p.store.setItem('mcp_port', stored);
    expect(await syncStoredMcpPort()).toBe(expected);
    expect(getStoredMcpPort()).toBe(expected);
    expect(p.events).toEqual(events);
  });

  it('outside the shell answers the stored port or the default', async () => {
    page();
    expect(await syncStoredMcpPort()).toBe('43117');
  });
});

describe('BYOK wrappers', () => {
  it('remove the legacy keys and fail outside the shell', async () => {
    const { store } = page();
    store.setItem('quillfen:byok_settings:v1', '{"openai":{"api_key":"sk-old"}}');
    store.setItem('quillfen:api_keys', 'x');
    await expect(loadByokSettings()).rejects.toBe(OS_STORAGE_UNAVAILABLE);
    expect(store.getItem('quillfen:byok_settings:v1')).toBeNull();
    expect(store.getItem('quillfen:api_keys')).toBeNull();
  });

  it('normalise the answer inside the shell', async () => {
    page(async () => ({ gemini: { model: 'x', billing_plan: 'free', key_exists: true, key_length: 39 } }));
    const s = await loadByokSettings();
    expect(s.gemini).toEqual({ api_key: '', model: 'google/gemini-3-flash-preview', billing_plan: 'free', key_exists: true, key_length: 39 });
    expect(s.openai.key_exists).toBe(false);
  });
});
