// Copies a text to the system clipboard. Where the clipboard API is missing or
// refuses (an insecure origin, no permission), the text is put into a hidden
// text area, selected and copied with the document's copy command.

export interface ClipboardDeps {
  clipboard?: { writeText(text: string): Promise<void> } | null;
  document?: Document | null;
}

function defaultDeps(): ClipboardDeps {
  return {
    clipboard: typeof navigator !== 'undefined' ? navigator.clipboard ?? null : null,
    document: typeof document !== 'undefined' ? document : null,
  };
}

function copyBySelection(text: string, doc: Document): boolean {
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '-1000px';
  area.style.opacity = '0';
  doc.body.appendChild(area);
  try {
    area.select();
    return doc.execCommand('copy');
  } catch {
    return false;
  } finally {
    doc.body.removeChild(area);
  }
}

/** Returns whether the text was copied. */
export async function copyText(text: string, deps: ClipboardDeps = defaultDeps()): Promise<boolean> {
  if (deps.clipboard && typeof deps.clipboard.writeText === 'function') {
    try {
      await deps.clipboard.writeText(text);
      return true;
    } catch {
      // fall through to the selection path
    }
  }
  return deps.document ? copyBySelection(text, deps.document) : false;
}
