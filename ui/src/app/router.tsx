// Client-side navigation between the pages: the address changes without a
// reload, so the language provider's state survives.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';

export type Route = 'list' | 'settings' | 'not-found';

const NAVIGATE_EVENT = 'quillfen-navigate';

/**
 * The page of an address: the two routes and the documents that hold them
 * ("/index.html", "/settings.html"), compared exactly; any other address,
 * one with a trailing "/" included, is not found.
 */
export function routeOf(pathname: string): Route {
  if (pathname === '/' || pathname === '/index.html') return 'list';
  if (pathname === '/settings' || pathname === '/settings.html') return 'settings';
  return 'not-found';
}

export function navigate(to: string): void {
  history.pushState(null, '', to);
  window.dispatchEvent(new Event(NAVIGATE_EVENT));
}

export function useRoute(): Route {
  const [route, setRoute] = useState<Route>(() => routeOf(location.pathname));
  useEffect(() => {
    const update = () => setRoute(routeOf(location.pathname));
    window.addEventListener('popstate', update);
    window.addEventListener(NAVIGATE_EVENT, update);
    return () => {
      window.removeEventListener('popstate', update);
      window.removeEventListener(NAVIGATE_EVENT, update);
    };
  }, []);
  return route;
}

export function Link({ href, class: className, children }: { href: string; class?: string; children: ComponentChildren }) {
  const onClick = (event: MouseEvent) => {
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    navigate(href);
  };
  return (
    <a href={href} class={className} onClick={onClick}>
      {children}
    </a>
  );
}
