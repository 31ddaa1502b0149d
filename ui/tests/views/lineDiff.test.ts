import { describe, expect, it } from 'vitest';
import { lineDiff, numberLines, type DiffLine } from '../../src/views/lineDiff';

// The plain algorithm over whole texts, without any shortcut: the reference
// that the fast version must match line for line.
function reference(older: string, newer: string): DiffLine[] {
  const a = older.split('\n');
  const b = newer.split('\n');
  const m = a.length;
  const n = b.length;
  const L = Array.from({ length: m + 1 }, () => new Array<number>(n + 1).fill(0));
  for (let i = m - 1; i >= 0; i--)
    for (let j = n - 1; j >= 0; j--) L[i][j] = a[i] === b[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < m && j < n) {
    if (a[i] === b[j]) {
      out.push({ type: 'same', text: a[i] });
      i++;
      j++;
    } else if (L[i + 1][j] >= L[i][j + 1]) out.push({ type: 'del', text: a[i++] });
    else out.push({ type: 'add', text: b[j++] });
  }
  while (i < m) out.push({ type: 'del', text: a[i++] });
  while (j < n) out.push({ type: 'add', text: b[j++] });
  return out;
}

const show = (d: DiffLine[] | null) => d?.map((l) => `${l.type}:${l.text}`);

describe('lineDiff', () => {
  it.each([
    ['a line in the middle is added', 'a\nb', 'a\nc\nb', ['same:a', 'add:c', 'same:b']],
    ['a changed line is removed before its replacement', 'x', 'y', ['del:x', 'add:y']],
    ['a trailing line feed is a last empty line', 'a\nb\n', 'a\nb', ['same:a', 'same:b', 'del:']],
    ['an empty text is one empty line', '', 'a', ['del:', 'add:a']],
    ['carriage returns stay part of the line', 'a\r\nb', 'a\nb', ['del:a\r', 'add:a', 'same:b']],
    ['no trimming or case folding', ' a\nB', 'a\nb', ['del: a', 'del:B', 'add:a', 'add:b']],
    ['a stretch of changes: removals first', 'a\nx\ny\nb', 'a\np\nq\nb', ['same:a', 'del:x', 'del:y', 'add:p', 'add:q', 'same:b']],
  ])('%s', (_name, older, newer, want) => {
    expect(show(lineDiff(older, newer))).toEqual(want);
  });

  it('compares a text with itself as all same, with equal numbers in both columns', () => {
    const text = 'one\ntwo\n\nthree\n';
    const lines = numberLines(lineDiff(text, text)!);
    expect(lines.every((l) => l.type === 'same' && l.oldNo === l.newNo)).toBe(true);
    expect(lines.map((l) => l.newNo)).toEqual([1, 2, 3, 4, 5]);
  });

  it('numbers the older text on lines that are not added and the newer on lines that are not removed', () => {
    const lines = numberLines(lineDiff('a\nx\nb', 'a\ny\nz\nb')!);
    expect(lines.map((l) => [l.type, l.oldNo, l.newNo])).toEqual([
      ['same', 1, 1],
      ['del', 2, null],
      ['add', null, 2],
      ['add', null, 3],
      ['same', 3, 4],
    ]);
  });

  // Repeated lines at the edges of a change are where skipping the common
  // head and tail could pair different lines than the plain walk does.
  it.each([
    ['p\ns', 'q\ns\ns'],
    ['}\n}\n', 'x\n}\n}\n}\n'],
    ['a\nb\na\nb', 'b\na\nb\na\nb'],
    ['s\nx\ns', 's\ns'],
    ['a\na\na', 'a'],
  ])('matches the plain algorithm around repeated lines: %j → %j', (older, newer) => {
    expect(lineDiff(older, newer)).toEqual(reference(older, newer));
  });

  it('matches the plain algorithm on random texts from a small alphabet', () => {
    let seed = 12345;
    const rnd = (k: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % k;
    };
    const text = () =>
      Array.from({ length: rnd(9) }, () => 'abc '[rnd(4)])
        .join('\n')
        .concat(rnd(2) ? '\n' : '');
    for (let k = 0; k < 3000; k++) {
      const a = text();
      const b = rnd(3) === 0 ? a : text();
      expect(lineDiff(a, b), JSON.stringify([a, b])).toEqual(reference(a, b));
    }
  });

  it('gives up above the bound instead of filling a huge table', () => {
    const a = Array.from({ length: 3000 }, (_, i) => `old ${i}`).join('\n');
    const b = Array.from({ length: 3000 }, (_, i) => `new ${i}`).join('\n');
    expect(lineDiff(a, b)).toBeNull();
    expect(lineDiff(a, b, 10_000_000)).not.toBeNull();
  });

  it('still compares a small edit inside a long text', () => {
    const lines = Array.from({ length: 40_000 }, (_, i) => `line ${i % 500}`);
    const a = lines.join('\n');
    const edited = [...lines];
    edited[20_000] = 'changed';
    const d = lineDiff(a, edited.join('\n'));
    expect(d).not.toBeNull();
    expect(d!.filter((l) => l.type !== 'same')).toEqual([
      { type: 'del', text: 'line 0' },
      { type: 'add', text: 'changed' },
    ]);
    expect(d!.length).toBe(40_001);
  });
});
