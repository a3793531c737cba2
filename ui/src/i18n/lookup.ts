// Text lookup by dotted key. A key that does not end at a text answers the key
// itself; views compare the answer with the key to detect a missing text.
import { en } from './texts-en';
import { ja } from './texts-ja';

export interface TextTable {
  [name: string]: string | TextTable;
}

export type Locale = 'en' | 'ja';

export const TEXTS: Record<Locale, TextTable> = { en, ja };

export function lookupText(table: TextTable, key: string): string {
  let node: string | TextTable = table;
  for (const part of key.split('.')) {
    // Own members only: "constructor" or "__proto__" must not reach Object's.
    if (typeof node !== 'object' || !Object.prototype.hasOwnProperty.call(node, part)) {
      return key;
    }
    node = node[part];
  }
  return typeof node === 'string' ? node : key;
}

export function translate(locale: Locale, key: string): string {
  return lookupText(TEXTS[locale], key);
}

/** Replaces the first occurrence of each "{name}" with its value, as plain text. */
export function fillPlaceholders(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    const mark = `{${name}}`;
    const at = out.indexOf(mark);
    if (at >= 0) out = out.slice(0, at) + String(value) + out.slice(at + mark.length);
  }
  return out;
}

/** Every dotted key of a table, in table order. */
export function textKeys(table: TextTable, prefix = ''): string[] {
  const keys: string[] = [];
  for (const [name, value] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') keys.push(key);
    else keys.push(...textKeys(value, key));
  }
  return keys;
}
