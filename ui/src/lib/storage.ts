// Access to the web view's local storage that never throws: a page whose
// storage is unavailable or full keeps working without it.

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function pageStorage(): StorageLike | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readItem(key: string, store: StorageLike | null = pageStorage()): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

/** Returns whether the value was stored. */
export function writeItem(key: string, value: string, store: StorageLike | null = pageStorage()): boolean {
  try {
    if (!store) return false;
    store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeItem(key: string, store: StorageLike | null = pageStorage()): void {
  try {
    store?.removeItem(key);
  } catch {
    // nothing to remove from a storage that cannot be reached
  }
}

/** An in-memory storage, optionally refusing values once `quota` characters are held. */
export class MemoryStorage implements StorageLike {
  readonly items = new Map<string, string>();
  constructor(private readonly quota = Infinity) {}
  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    let size = value.length;
    for (const [k, v] of this.items) if (k !== key) size += v.length;
    if (size > this.quota) throw new Error('QuotaExceededError');
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}
