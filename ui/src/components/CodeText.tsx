// A text whose backtick-enclosed parts are shown as inline code. Every part is
// a text node; nothing from the text is read as markup.
import { codeSpans } from '../text/code-spans';

export function CodeText({ text }: { text: string }) {
  return (
    <>
      {codeSpans(text).map((part, k) => (part.code ? <code key={k}>{part.text}</code> : part.text))}
    </>
  );
}
