import { describe, expect, it } from 'vitest';
import { routeOf } from './router';

describe('routeOf', () => {
  it.each([
    ['/', 'list'],
    ['/index.html', 'list'],
    ['/settings', 'settings'],
    ['/settings/', 'not-found'],
    ['/settings//', 'not-found'],
    ['/index', 'not-found'],
    ['/index/', 'not-found'],
    ['//', 'not-found'],
    ['/settings.html', 'settings'],
    ['/Settings', 'not-found'],
    ['/404.html', 'not-found'],
    ['/logs', 'not-found'],
    ['/settings/x', 'not-found'],
  ] as const)('%s is %s', (path, route) => {
    expect(routeOf(path)).toBe(route);
  });
});
