// The cache of analysis answers in local storage, so that an answer is shown
// again without a new provider call. One entry holds an object whose member
// names are "log id|provider|model|locale|risk level".
import { BYOK_PROVIDERS, type ProviderId } from '../lib/byok';
import { pageStorage, removeItem, type StorageLike } from '../lib/storage';

export const ANALYSIS_CACHE_KEY = 'quillfen:analysis_cache:v1';
export const ANSWERS_PER_KEY = 20;
export const MAX_KEYS = 200;

export interface AnalysisAnswer {
  risk: unknown[];
  advice: unknown[];
  follow_up: unknown[];
  [member: string]: unknown;
}

export interface CacheMember {
  saved_at: number;
  result: unknown;
  results: unknown[];
}

export type AnalysisCache = Record<string, CacheMember>;

export function isValidAnswer(value: unknown): value is AnalysisAnswer {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return Array.isArray(v.risk) && Array.isArray(v.advice) && Array.isArray(v.follow_up);
}

export function cacheKey(logId: number, provider: string, model: string, locale: string, level: string): string {
  return [String(logId), provider, model, locale, level].join('|');
}

interface KeyParts {
  logId: string;
  provider: string;
  locale: string;
  level: string;
}

function keyParts(key: string): KeyParts | null {
  const parts = key.split('|');
  if (parts.length < 5) return null;
  return { logId: parts[0], provider: parts[1], locale: parts[parts.length - 2], level: parts[parts.length - 1] };
}

function asMember(value: unknown): CacheMember | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  return {
    saved_at: typeof v.saved_at === 'number' && Number.isFinite(v.saved_at) ? v.saved_at : 0,
    result: v.result,
    results: Array.isArray(v.results) ? v.results : [],
  };
}

/** The cache; a missing or unreadable entry reads as an empty cache. */
export function readCache(store: StorageLike | null = pageStorage()): AnalysisCache {
  let raw: string | null;
  try {
    raw = store ? store.getItem(ANALYSIS_CACHE_KEY) : null;
  } catch {
    raw = null;
  }
  if (raw === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const cache: AnalysisCache = {};
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    const member = asMember(value);
    if (member) cache[key] = member;
  }
  return cache;
}

/** The valid answers of a member, oldest first. */
export function validAnswers(member: CacheMember | undefined): AnalysisAnswer[] {
  if (!member) return [];
  const fromList = member.results.filter(isValidAnswer);
  if (fromList.length > 0) return fromList;
  return isValidAnswer(member.result) ? [member.result] : [];
}

export function newestAnswer(member: CacheMember | undefined): AnalysisAnswer | null {
  const answers = validAnswers(member);
  return answers.length > 0 ? answers[answers.length - 1] : null;
}

function membersOf(cache: AnalysisCache, logId: number, locale: string, level: string) {
  return Object.entries(cache)
    .map(([key, member]) => ({ parts: keyParts(key), member }))
    .filter(({ parts }) => parts !== null && parts.logId === String(logId) && parts.locale === locale && parts.level === level)
    .sort((a, b) => b.member.saved_at - a.member.saved_at) as { parts: KeyParts; member: CacheMember }[];
}

/** The newest valid answer of a provider for the row, whatever model gave it. */
export function cachedAnswerFor(
  cache: AnalysisCache, logId: number, provider: string, locale: string, level: string,
): AnalysisAnswer | null {
  for (const { parts, member } of membersOf(cache, logId, locale, level)) {
    if (parts.provider !== provider) continue;
    const answer = newestAnswer(member);
    if (answer) return answer;
  }
  return null;
}

/** The providers of the table that have cached members for the row, each once. */
export function cachedProviders(cache: AnalysisCache, logId: number, locale: string, level: string): ProviderId[] {
  const seen = new Set(membersOf(cache, logId, locale, level).map(({ parts }) => parts.provider));
  return BYOK_PROVIDERS.filter((p) => seen.has(p.id)).map((p) => p.id);
}

function writeCache(cache: AnalysisCache, store: StorageLike): boolean {
  try {
    store.setItem(ANALYSIS_CACHE_KEY, JSON.stringify(cache));
    return true;
  } catch {
    return false;
  }
}

function newestFirst(cache: AnalysisCache, limit: number): AnalysisCache {
  const entries = Object.entries(cache).sort((a, b) => b[1].saved_at - a[1].saved_at).slice(0, limit);
  return Object.fromEntries(entries);
}

/**
 * Adds an answer as the newest of its key and writes the cache back. When the
 * storage refuses the write (it is full), the older half of the other keys is
 * dropped and the write is tried once more. Returns whether it was stored.
 */
export function saveAnswer(
  key: string, answer: AnalysisAnswer, now = Date.now(), store: StorageLike | null = pageStorage(),
): boolean {
  if (!store) return false;
  const cache = readCache(store);
  const results = [...validAnswers(cache[key]), answer].slice(-ANSWERS_PER_KEY);
  cache[key] = { saved_at: now, result: answer, results };
  const trimmed = newestFirst(cache, MAX_KEYS);
  if (writeCache(trimmed, store)) return true;
  const keep = Math.max(1, Math.floor(Object.keys(trimmed).length / 2));
  return writeCache(newestFirst(trimmed, keep), store);
}

/** Removes every member of the given records; an entry that cannot be read or written is removed whole. */
export function clearCachedAnalysesForLogIds(ids: readonly number[], store: StorageLike | null = pageStorage()): void {
  if (!store) return;
  let raw: string | null;
  try {
    raw = store.getItem(ANALYSIS_CACHE_KEY);
  } catch {
    removeItem(ANALYSIS_CACHE_KEY, store);
    return;
  }
  if (raw === null) return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = null;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    removeItem(ANALYSIS_CACHE_KEY, store);
    return;
  }
  const wanted = new Set(ids.map(String));
  const kept = Object.fromEntries(
    Object.entries(parsed as Record<string, unknown>).filter(([key]) => !wanted.has(key.split('|')[0])),
  );
  try {
    store.setItem(ANALYSIS_CACHE_KEY, JSON.stringify(kept));
  } catch {
    removeItem(ANALYSIS_CACHE_KEY, store);
  }
}
