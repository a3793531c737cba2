import { describe, expect, it } from 'vitest';
import { mcpBaseUrlFor, parsePort } from './port';

describe('parsePort', () => {
  it.each([
    ['43117', 43117],
    ['1', 1],
    ['65535', 65535],
    ['043117', null],
    ['0', null],
    ['65536', null],
    ['', null],
    [' 80', null],
    ['80 ', null],
    ['8.0', null],
    ['-1', null],
    ['1e3', null],
    ['80@evil.example', null],
    ['80/x', null],
  ])('%j gives %j', (text, expected) => {
    expect(parsePort(text)).toBe(expected);
  });

  it('builds the base address only from a usable port', () => {
    expect(mcpBaseUrlFor('8080')).toBe('http://127.0.0.1:8080');
    expect(mcpBaseUrlFor('0080')).toBe('http://127.0.0.1:80');
    expect(mcpBaseUrlFor('abc')).toBeNull();
  });
});
