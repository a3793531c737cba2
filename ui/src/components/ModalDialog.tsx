import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';

interface Props {
  /** Extra class of the dialog box, next to "dialog". */
  name: string;
  /** While busy, neither Escape nor a click beside the box closes it. */
  busy: boolean;
  onCancel: () => void;
  children: ComponentChildren;
}

/** A modal box over a backdrop; Escape or a click on the backdrop cancels. */
export function ModalDialog({ name, busy, onCancel, children }: Props) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy) onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [busy, onCancel]);
  return (
    <div class="backdrop" onClick={() => !busy && onCancel()}>
      <div class={`dialog ${name}`} role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}
