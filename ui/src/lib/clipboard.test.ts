import { describe, expect, it } from 'vitest';
import { copyText } from './clipboard';

function fakeDocument(copyResult: boolean | 'throw') {
  const log: string[] = [];
  const body = {
    children: [] as unknown[],
    appendChild(node: unknown) { this.children.push(node); },
    removeChild(node: unknown) { this.children = this.children.filter((c) => c !== node); },
  };
  const doc = {
    body,
    createElement() {
      return { value: '', style: {}, setAttribute() {}, select() { log.push(`select:${this.value}`); } };
    },
    execCommand(cmd: string) {
      log.push(cmd);
      if (copyResult === 'throw') throw new Error('denied');
      return copyResult;
    },
  };
  return { doc: doc as unknown as Document, log, body };
}

describe('copyText', () => {
  it('uses the clipboard API when it works', async () => {
    const written: string[] = [];
    const { doc, log } = fakeDocument(true);
    expect(await copyText('a', { clipboard: { writeText: async (t) => void written.push(t) }, document: doc })).toBe(true);
    expect(written).toEqual(['a']);
    expect(log).toEqual([]);
  });

  it.each([
    ['missing clipboard API', null],
    ['refusing clipboard API', { writeText: async () => { throw new Error('NotAllowed'); } }],
  ])('falls back to select-and-copy with a %s', async (_name, clipboard) => {
    const { doc, log, body } = fakeDocument(true);
    expect(await copyText('b c', { clipboard, document: doc })).toBe(true);
    expect(log).toEqual(['select:b c', 'copy']);
    expect(body.children).toEqual([]);
  });

  it('reports a failed fallback and leaves no text area behind', async () => {
    for (const result of [false, 'throw'] as const) {
      const { doc, body } = fakeDocument(result);
      expect(await copyText('x', { clipboard: null, document: doc })).toBe(false);
      expect(body.children).toEqual([]);
    }
    expect(await copyText('x', { clipboard: null, document: null })).toBe(false);
  });
});
