import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../lib/storage';
import {
  ANALYSIS_CACHE_KEY, cacheKey, cachedAnswerFor, cachedProviders, clearCachedAnalysesForLogIds, readCache, saveAnswer,
  type AnalysisAnswer,
} from './cache';

const answer = (n: number): AnalysisAnswer => ({ risk: [`r${n}`], advice: [], follow_up: [] });
const K = (id: number, provider = 'openai', model = 'm', locale = 'en', level = 'warning') =>
  cacheKey(id, provider, model, locale, level);

describe('reading', () => {
  it.each(['not json', '[]', '"x"', 'null', '5'])('an entry of %s reads as empty', (raw) => {
    const store = new MemoryStorage();
    store.setItem(ANALYSIS_CACHE_KEY, raw);
    expect(readCache(store)).toEqual({});
    // and the next save replaces it
    expect(saveAnswer(K(1), answer(1), 10, store)).toBe(true);
    expect(Object.keys(readCache(store))).toEqual([K(1)]);
  });

  it('finds the newest valid answer under the row, provider, language and level, any model', () => {
    const store = new MemoryStorage();
    saveAnswer(K(3, 'openai', 'old'), answer(1), 1, store);
    saveAnswer(K(3, 'openai', 'new'), answer(2), 2, store);
    saveAnswer(K(3, 'gemini', 'g', 'ja'), answer(3), 3, store);
    saveAnswer(K(3, 'anthropic', 'a', 'en', 'critical'), answer(4), 4, store);
    const cache = readCache(store);
    expect(cachedAnswerFor(cache, 3, 'openai', 'en', 'warning')).toEqual(answer(2));
    expect(cachedAnswerFor(cache, 3, 'gemini', 'en', 'warning')).toBeNull();
    expect(cachedProviders(cache, 3, 'en', 'warning')).toEqual(['openai']);
    expect(cachedProviders(cache, 3, 'ja', 'warning')).toEqual(['gemini']);
    expect(cachedProviders(cache, 3, 'en', 'critical')).toEqual(['anthropic']);
  });

  it('skips invalid answers and falls back to `result`', () => {
    const store = new MemoryStorage();
    store.setItem(ANALYSIS_CACHE_KEY, JSON.stringify({
      [K(5, 'openai', 'a')]: { saved_at: 9, result: answer(1), results: [{ risk: 'x' }] },
      [K(5, 'openai', 'b')]: { saved_at: 10, result: 'junk', results: [] },
      [K(5, 'unknown-provider')]: { saved_at: 11, result: answer(2), results: [] },
    }));
    const cache = readCache(store);
    expect(cachedAnswerFor(cache, 5, 'openai', 'en', 'warning')).toEqual(answer(1));
    expect(cachedProviders(cache, 5, 'en', 'warning')).toEqual(['openai']);
  });
});

describe('saving', () => {
  it('keeps the last 20 answers per key and the 200 most recently saved keys', () => {
    const store = new MemoryStorage();
    for (let n = 1; n <= 21; n++) saveAnswer(K(1), answer(n), n, store);
    const member = readCache(store)[K(1)];
    expect(member.results).toHaveLength(20);
    expect(member.results[0]).toEqual(answer(2));
    expect(member.result).toEqual(answer(21));
    for (let id = 2; id <= 201; id++) saveAnswer(K(id), answer(id), 100 + id, store);
    const cache = readCache(store);
    expect(Object.keys(cache)).toHaveLength(200);
    expect(cache[K(1)]).toBeUndefined();
    expect(cache[K(2)]).toBeDefined();
  });

  it('evicts older keys and tries once more when storage is full', () => {
    const probe = new MemoryStorage();
    for (let id = 1; id <= 8; id++) saveAnswer(K(id), answer(id), id, probe);
    const eight = probe.getItem(ANALYSIS_CACHE_KEY)!.length;
    const store = new MemoryStorage(eight);
    for (let id = 1; id <= 8; id++) expect(saveAnswer(K(id), answer(id), id, store)).toBe(true);
    expect(saveAnswer(K(9), answer(9), 9, store)).toBe(true);
    const keys = Object.keys(readCache(store));
    expect(keys).toContain(K(9));
    expect(keys).not.toContain(K(1));
    expect(keys.length).toBeLessThan(9);
  });

  it('reports a write that fails twice and keeps the earlier cache', () => {
    const store = new MemoryStorage();
    saveAnswer(K(1), answer(1), 1, store);
    const before = store.getItem(ANALYSIS_CACHE_KEY);
    const full = Object.assign(store, { setItem: () => { throw new Error('QuotaExceededError'); } });
    expect(saveAnswer(K(2), answer(2), 2, full)).toBe(false);
    expect(full.getItem(ANALYSIS_CACHE_KEY)).toBe(before);
  });
});

describe('clearCachedAnalysesForLogIds', () => {
  it('removes every member of the ids and nothing of ids that share a prefix', () => {
    const store = new MemoryStorage();
    saveAnswer(K(1, 'openai'), answer(1), 1, store);
    saveAnswer(K(1, 'gemini', 'x', 'ja', 'critical'), answer(1), 2, store);
    saveAnswer(K(12), answer(12), 3, store);
    saveAnswer(K(21), answer(21), 4, store);
    clearCachedAnalysesForLogIds([1, 21], store);
    expect(Object.keys(readCache(store))).toEqual([K(12)]);
  });

  it('removes an entry that cannot be read or written back', () => {
    const store = new MemoryStorage();
    store.setItem(ANALYSIS_CACHE_KEY, '{broken');
    clearCachedAnalysesForLogIds([1], store);
    expect(store.getItem(ANALYSIS_CACHE_KEY)).toBeNull();
    saveAnswer(K(1), answer(1), 1, store);
    const refusing = Object.assign(store, { setItem: () => { throw new Error('full'); } });
    clearCachedAnalysesForLogIds([1], refusing);
    expect(store.getItem(ANALYSIS_CACHE_KEY)).toBeNull();
  });
});
