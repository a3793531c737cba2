import { describe, expect, it } from 'vitest';
import { answerData, cleanupBody, previewPath, readIds, readStats, sizeTone } from './cleanup';

describe('cleanup requests', () => {
  it.each([
    [7, '/logs/cleanup/preview?older_than_days=7', { older_than_days: 7 }],
    [30, '/logs/cleanup/preview?older_than_days=30', { older_than_days: 30 }],
    [null, '/logs/cleanup/preview', {}],
  ])('%j days', (days, path, body) => {
    expect(previewPath(days)).toBe(path);
    expect(cleanupBody(days)).toEqual(body);
  });
});

describe('answers', () => {
  it.each([
    [{ status: 500, envelope: { success: false, data: null, error: 'database is locked' } }, 'database is locked'],
    [{ status: 200, envelope: { success: true } }, 'Failed to delete logs.'],
    [{ status: 200, envelope: { data: { deleted_count: 1 } } }, 'Failed to delete logs.'],
    [{ status: 404, envelope: { success: true, data: {}, error: null } }, 'Failed to delete logs.'],
    [{ status: 200, envelope: null }, 'Failed to delete logs.'],
  ])('%j fails with %s', (answer, message) => {
    expect(() => answerData(answer, 'Failed to delete logs.')).toThrow(message);
  });

  it('reads a good answer', () => {
    const data = answerData({ status: 200, envelope: { success: true, data: { deleted_count: 2, deleted_log_ids: [3, 'x', 4] }, error: null } }, 'x');
    expect(readIds(data)).toEqual([3, 4]);
    expect(readStats({ total_logs: 12, database_size_bytes: 4096, last_log_timestamp: null })).toEqual({
      total_logs: 12, database_size_bytes: 4096, last_log_timestamp: null,
    });
  });

  it.each([
    [104857599, ''],
    [100 * 1024 * 1024, 'orange'],
    [500 * 1024 * 1024 - 1, 'orange'],
    [500 * 1024 * 1024, 'red'],
  ])('%d bytes are drawn %j', (bytes, tone) => {
    expect(sizeTone(bytes)).toBe(tone);
  });
});
