// The log cleanup of the data section: its presets, the requests they send
// and how the answers are read.
import type { ApiAnswer } from '../lib/api';

export type CleanupPreset = 'older-7' | 'older-30' | 'all';

export const CLEANUP_PRESETS: readonly { id: CleanupPreset; labelKey: string; days: number | null }[] = [
  { id: 'older-7', labelKey: 'settings.data_management.logs.delete_older7', days: 7 },
  { id: 'older-30', labelKey: 'settings.data_management.logs.delete_older30', days: 30 },
  { id: 'all', labelKey: 'settings.data_management.logs.delete_all', days: null },
];

export function previewPath(days: number | null): string {
  if (days === null) return '/logs/cleanup/preview';
  return `/logs/cleanup/preview?${new URLSearchParams({ older_than_days: String(days) })}`;
}

export function cleanupBody(days: number | null): Record<string, number> {
  return days === null ? {} : { older_than_days: days };
}

/** The `data` of a successful answer; any other answer throws its error text or `fallback`. */
export function answerData(answer: ApiAnswer, fallback: string): Record<string, unknown> {
  const { status, envelope } = answer;
  const data = envelope?.data;
  if (status >= 200 && status <= 299 && envelope?.success === true
      && data !== null && typeof data === 'object' && !Array.isArray(data)) {
    return data as Record<string, unknown>;
  }
  const error = envelope?.error;
  throw new Error(typeof error === 'string' && error !== '' ? error : fallback);
}

export interface StorageStats {
  total_logs: number;
  database_size_bytes: number;
  last_log_timestamp: string | null;
}

export function readStats(data: Record<string, unknown>): StorageStats {
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
  return {
    total_logs: num(data.total_logs),
    database_size_bytes: num(data.database_size_bytes),
    last_log_timestamp: typeof data.last_log_timestamp === 'string' ? data.last_log_timestamp : null,
  };
}

export function readCount(data: Record<string, unknown>, name: string): number {
  const value = data[name];
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

export function readIds(data: Record<string, unknown>): number[] {
  const ids = data.deleted_log_ids;
  return Array.isArray(ids) ? ids.filter((id): id is number => typeof id === 'number' && Number.isInteger(id)) : [];
}

const MIB = 1024 * 1024;

/** Large databases are drawn orange from 100 MiB and red from 500 MiB. */
export function sizeTone(bytes: number): 'red' | 'orange' | '' {
  if (bytes >= 500 * MIB) return 'red';
  if (bytes >= 104857600) return 'orange';
  return '';
}
