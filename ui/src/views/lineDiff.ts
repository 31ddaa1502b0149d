// Line-by-line comparison of two texts: a longest-common-subsequence walk in
// which, inside a changed stretch, removed lines come before added ones.

export type DiffLineType = 'same' | 'del' | 'add';

export interface DiffLine {
  type: DiffLineType;
  text: string;
}

/**
 * The largest table the comparison fills, in cells. Above it `lineDiff`
 * gives up (returns null) rather than hold the page for seconds: 4 million
 * cells is about 8 MB and a few tens of milliseconds. Lines shared at the
 * start and the end of the two texts do not count, so a small edit in a long
 * file is still compared.
 */
export const LINE_DIFF_MAX_CELLS = 4_000_000;

/** Splits on every line feed; an empty text is one empty line. */
export function splitLines(text: string): string[] {
  return text.split('\n');
}

/**
 * The comparison of `older` and `newer`, or null when the part of the two
 * texts that differs is too large to compare within `maxCells`.
 *
 * The result is exactly that of the plain algorithm over whole texts: a table
 * L of suffix LCS lengths, then a walk from the start that takes equal lines
 * as `same`, otherwise removes a line of the older text when L[i+1][j] >=
 * L[i][j+1] and adds one of the newer text otherwise. Two shortcuts keep it
 * cheap without changing that result:
 * - the common leading lines are emitted as `same` first (the walk always
 *   takes equal lines, and the table below them depends only on what
 *   follows);
 * - of the common trailing lines, only the part that starts with a line which
 *   occurs nowhere in the differing middle is cut off. The walk can then
 *   never pair a middle line with a trailing one, so it ends the middle with
 *   its remaining lines (removals, then additions) and pairs the tail
 *   exactly.
 */
export function lineDiff(older: string, newer: string, maxCells: number = LINE_DIFF_MAX_CELLS): DiffLine[] | null {
  const a = splitLines(older);
  const b = splitLines(newer);
  const m = a.length;
  const n = b.length;

  let pre = 0;
  while (pre < m && pre < n && a[pre] === b[pre]) pre++;

  // Longest common tail that does not reach into the common head.
  let tail = 0;
  while (tail < m - pre && tail < n - pre && a[m - 1 - tail] === b[n - 1 - tail]) tail++;
  if (tail > 0) {
    // Shrink the tail until its first line occurs in neither middle.
    const middle = new Set<string>();
    for (let i = pre; i < m - tail; i++) middle.add(a[i]);
    for (let j = pre; j < n - tail; j++) middle.add(b[j]);
    while (tail > 0 && middle.has(a[m - tail])) {
      middle.add(a[m - tail]);
      tail--;
    }
  }

  const ma = m - pre - tail;
  const nb = n - pre - tail;
  if (ma > 0 && nb > 0 && ma * nb > maxCells) return null;

  const out: DiffLine[] = [];
  for (let i = 0; i < pre; i++) out.push({ type: 'same', text: a[i] });
  walkMiddle(a, b, pre, pre + ma, pre, pre + nb, out);
  for (let i = m - tail; i < m; i++) out.push({ type: 'same', text: a[i] });
  return out;
}

/** The plain table-and-walk over a[a0..a1) and b[b0..b1). */
function walkMiddle(a: string[], b: string[], a0: number, a1: number, b0: number, b1: number, out: DiffLine[]): void {
  const m = a1 - a0;
  const n = b1 - b0;
  if (m === 0 || n === 0) {
    for (let i = a0; i < a1; i++) out.push({ type: 'del', text: a[i] });
    for (let j = b0; j < b1; j++) out.push({ type: 'add', text: b[j] });
    return;
  }

  // Lines as small integers, so the inner loop compares numbers.
  const ids = new Map<string, number>();
  const idOf = (s: string) => {
    let v = ids.get(s);
    if (v === undefined) {
      v = ids.size;
      ids.set(s, v);
    }
    return v;
  };
  const ai = new Int32Array(m);
  const bi = new Int32Array(n);
  for (let i = 0; i < m; i++) ai[i] = idOf(a[a0 + i]);
  for (let j = 0; j < n; j++) bi[j] = idOf(b[b0 + j]);

  const w = n + 1;
  const small = Math.min(m, n) < 0xffff;
  const L: Uint16Array | Uint32Array = small ? new Uint16Array((m + 1) * w) : new Uint32Array((m + 1) * w);
  for (let i = m - 1; i >= 0; i--) {
    const row = i * w;
    const next = row + w;
    const x = ai[i];
    for (let j = n - 1; j >= 0; j--) {
      if (x === bi[j]) {
        L[row + j] = L[next + j + 1] + 1;
      } else {
        const down = L[next + j];
        const right = L[row + j + 1];
        L[row + j] = down >= right ? down : right;
      }
    }
  }

  let i = 0;
  let j = 0;
  while (i < m && j < n) {
    if (ai[i] === bi[j]) {
      out.push({ type: 'same', text: a[a0 + i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
      out.push({ type: 'del', text: a[a0 + i] });
      i++;
    } else {
      out.push({ type: 'add', text: b[b0 + j] });
      j++;
    }
  }
  for (; i < m; i++) out.push({ type: 'del', text: a[a0 + i] });
  for (; j < n; j++) out.push({ type: 'add', text: b[b0 + j] });
}

/** One line of the code view with its line numbers (null where blank). */
export interface NumberedLine extends DiffLine {
  oldNo: number | null;
  newNo: number | null;
}

/**
 * Numbers the lines: one counter for lines that are not `add` (the older
 * text's numbers), one for lines that are not `del` (the newer text's).
 */
export function numberLines(lines: DiffLine[]): NumberedLine[] {
  let o = 0;
  let n = 0;
  return lines.map((l) => {
    const oldNo = l.type === 'add' ? null : ++o;
    const newNo = l.type === 'del' ? null : ++n;
    return { ...l, oldNo, newNo };
  });
}
