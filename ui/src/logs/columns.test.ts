import { describe, expect, it } from 'vitest';
import { defaultWidths, dragWidths, gripKeyWidths, resetColumn } from './columns';

const sum = (w: number[]) => w.reduce((a, b) => a + b, 0);

describe('dragWidths', () => {
  it.each([
    // grip between Description and Risk dragged far right stops at Risk = 6
    [4, 1000, [16, 9, 12, 11, 46, 6]],
    // far left stops at Description = 24
    [4, -1000, [16, 9, 12, 11, 24, 28]],
    // Agent would fall below 7: the move stops after 2
    [0, 3, [18, 7, 12, 11, 44, 8]],
    [2, -2.5, [16, 9, 9.5, 13.5, 44, 8]],
  ])('grip %d moved %d', (i, delta, expected) => {
    const w = dragWidths(defaultWidths(), i, delta);
    expect(w).toEqual(expected);
    expect(sum(w)).toBeCloseTo(100);
  });
});

describe('resetColumn', () => {
  it('restores Description by taking from Risk, then Action, Project, Agent and Time', () => {
    const shrunk = [16, 9, 12, 11, 24, 28];
    expect(resetColumn(shrunk, 4)).toEqual([16, 9, 12, 11, 44, 8]);
    // Risk alone has the 20 needed
    expect(resetColumn([12, 7, 8, 9, 24, 40], 4)).toEqual([12, 7, 8, 9, 44, 20]);
    const squeezed = [20, 10, 14, 12, 24, 20];
    // Risk gives 14, then Action 4, Project 2 (needs 20)
    expect(resetColumn(squeezed, 4)).toEqual([20, 10, 12, 8, 44, 6]);
  });

  it('gives freed width to the next column and keeps the total', () => {
    expect(resetColumn([26, 9, 12, 11, 34, 8], 0)).toEqual([16, 19, 12, 11, 34, 8]);
    expect(sum(resetColumn([26, 9, 12, 11, 34, 8], 0))).toBeCloseTo(100);
  });

  it('keeps what cannot be found off the reset column', () => {
    const atMinimum = [12, 7, 8, 8, 59, 6];
    const w = resetColumn(atMinimum, 0);
    // all donors to the right but Description are at minimum; Description gives 4
    expect(w).toEqual([16, 7, 8, 8, 55, 6]);
    const full = [12, 7, 8, 8, 24, 6];
    expect(resetColumn(full, 0)).toEqual(full);
  });

  it('ignores differences below 0.01', () => {
    const w = [16.005, 9, 12, 11, 43.995, 8];
    expect(resetColumn(w, 0)).toEqual(w);
  });
});

describe('gripKeyWidths', () => {
  it.each([
    ['ArrowRight', 0, [16, 9, 12, 11, 44, 8], [17, 8, 12, 11, 44, 8]],
    ['ArrowLeft', 4, [16, 9, 12, 11, 44, 8], [16, 9, 12, 11, 43, 9]],
    // a step never takes a column below its minimum
    ['ArrowLeft', 0, [12.5, 12.5, 12, 11, 44, 8], [12, 13, 12, 11, 44, 8]],
    ['ArrowRight', 4, [16, 9, 12, 11, 46, 6], [16, 9, 12, 11, 46, 6]],
    // Home and End go as far as the two columns allow
    ['Home', 4, [16, 9, 12, 11, 44, 8], [16, 9, 12, 11, 24, 28]],
    ['End', 4, [16, 9, 12, 11, 44, 8], [16, 9, 12, 11, 46, 6]],
    // Enter resets as a double click does
    ['Enter', 4, [16, 9, 12, 11, 24, 28], [16, 9, 12, 11, 44, 8]],
  ] as const)('%s on grip %d', (key, i, widths, expected) => {
    expect(gripKeyWidths(widths, i, key)).toEqual(expected);
  });

  it('leaves other keys to the page', () => {
    expect(gripKeyWidths(defaultWidths(), 0, 'Tab')).toBeNull();
    expect(gripKeyWidths(defaultWidths(), 0, ' ')).toBeNull();
  });
});
