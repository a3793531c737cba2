// A row of tabs that the keyboard walks as one stop: Tab reaches the selected
// tab, the arrow keys (and Home and End) move to another and select it.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';

export interface TabItem {
  id: string;
  label: string;
}

/** The index a key moves to from tab `at` of `count`, or null for a key that does not move. */
function tabIndexAfterKey(key: string, at: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (at + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (at - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/** The ids that tie a tab to the panel it shows. */
export const tabId = (group: string, id: string) => `${group}-tab-${id}`;
export const panelId = (group: string) => `${group}-panel`;

interface Props {
  /** Prefix of the element ids, unique in the page. */
  group: string;
  items: readonly TabItem[];
  selected: string;
  onSelect: (id: string) => void;
}

export function TabList({ group, items, selected, onSelect }: Props) {
  const list = useRef<HTMLDivElement>(null);
  const onKeyDown = (e: KeyboardEvent) => {
    const at = items.findIndex((item) => item.id === selected);
    const to = tabIndexAfterKey(e.key, Math.max(0, at), items.length);
    if (to === null) return;
    e.preventDefault();
    onSelect(items[to].id);
    list.current?.querySelectorAll<HTMLElement>('[role="tab"]')[to]?.focus();
  };
  return (
    <div class="tabs" role="tablist" ref={list} onKeyDown={onKeyDown}>
      {items.map((item) => {
        const on = item.id === selected;
        return (
          <button
            type="button"
            role="tab"
            key={item.id}
            id={tabId(group, item.id)}
            data-tab={item.id}
            aria-selected={on}
            aria-controls={panelId(group)}
            tabIndex={on ? 0 : -1}
            class={on ? 'active' : ''}
            onClick={() => onSelect(item.id)}
          >
            {item.label}
          </button>
        );
      })}
    </div>
  );
}

/**
 * The panel that shows the selected tab's content. It is a stop of the Tab
 * key of its own, so that a panel without controls can still be reached.
 */
export function TabPanel({ group, selected, class: className, children }: {
  group: string; selected: string; class?: string; children: ComponentChildren;
}) {
  return (
    <div role="tabpanel" id={panelId(group)} aria-labelledby={tabId(group, selected)} tabIndex={0} class={className} data-tab-content={selected}>
      {children}
    </div>
  );
}
