import type { ComponentChildren } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef } from 'preact/hooks';

interface Props {
  /** Extra class of the dialog box, next to "dialog". */
  name: string;
  /** The dialog's heading, which also names it for assistive technology. */
  title: string;
  /** Shown beside the heading (a close button). */
  headerAction?: ComponentChildren;
  /** While busy, neither Escape nor a click beside the box closes it. */
  busy: boolean;
  /** A mouse press beside the box closes it, rather than a full click. */
  closeOnPress?: boolean;
  /** Where the focus goes on close when the element that opened the dialog has gone. */
  fallbackFocus?: () => HTMLElement | null;
  onCancel: () => void;
  children: ComponentChildren;
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Elements taken out of the Tab order (the tabs that are not selected) are
// not where Tab wraps to.
function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
}

/**
 * A modal box over a backdrop; Escape or a click on the backdrop cancels.
 * While it is open the keyboard stays inside it: it takes the focus when it
 * opens, Tab and Shift+Tab wrap around inside, and on close the focus goes
 * back to where it was before.
 */
export function ModalDialog({ name, title, headerAction, busy, closeOnPress, fallbackFocus, onCancel, children }: Props) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  // Read during the first render, before the dialog takes the focus.
  const opener = useRef<Element | null>(typeof document === 'undefined' ? null : document.activeElement);
  const fallback = useRef(fallbackFocus);
  fallback.current = fallbackFocus;

  useLayoutEffect(() => {
    const back = opener.current;
    const el = box.current;
    if (el) (focusables(el)[0] ?? el).focus();
    return () => {
      if (back instanceof HTMLElement && back.isConnected) back.focus();
      else fallback.current?.()?.focus();
    };
  }, []);

  // A busy dialog disables or removes the button that was pressed: the focus
  // would fall out to the page behind, so the box itself keeps it.
  useLayoutEffect(() => {
    const el = box.current;
    const at = document.activeElement;
    if (el && (!(at instanceof HTMLElement) || !el.contains(at) || at.matches(':disabled'))) el.focus();
  }, [busy]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy) onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [busy, onCancel]);

  const onKeyDown = (e: KeyboardEvent) => {
    const el = box.current;
    if (e.key !== 'Tab' || !el) return;
    const items = focusables(el);
    if (items.length === 0) {
      e.preventDefault();
      el.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !el.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !el.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  const cancel = () => !busy && onCancel();
  const heading = <h2 id={titleId}>{title}</h2>;
  return (
    <div class="backdrop" onClick={closeOnPress ? undefined : cancel} onMouseDown={closeOnPress ? cancel : undefined}>
      <div
        ref={box}
        class={`dialog ${name}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        onClick={(e) => e.stopPropagation()}
        onMouseDown={(e) => e.stopPropagation()}
      >
        {headerAction ? (
          <div class="dialog-title-row">
            {heading}
            {headerAction}
          </div>
        ) : (
          heading
        )}
        {children}
      </div>
    </div>
  );
}
