import { describe, expect, it } from 'vitest';
import { changeRows, groupByDay, momentSubtitle, momentTitle } from '../../src/views/moments';
import type { DiffEntry, Snapshot, SnapshotDiff } from '../../src/types';

function snap(over: Partial<Snapshot>): Snapshot {
  return {
    id: 1,
    folderId: 1,
    takenAt: 0,
    label: null,
    kind: 'auto',
    totalBytes: 100,
    fileCount: 3,
    pinned: false,
    summary: '2 edited',
    changed: 2,
    bytesDelta: 0,
    ...over,
  };
}

describe('momentTitle and momentSubtitle', () => {
  it.each([
    // name, moment, oldest, title, sub line
    ['pre-restore', { kind: 'pre-restore', label: 'x', bytesDelta: 0 }, false, 'Before going back', 'How it looked right before'],
    ['pre-restore with a size change', { kind: 'pre-restore', bytesDelta: -2048 }, false, 'Before going back', 'How it looked right before · −2.0 KB'],
    ['rewind of one file in a subfolder', { kind: 'rewind', label: 'src/deep/app.css' }, false, 'Put back app.css', '2 files changed'],
    ['rewind without a label', { kind: 'rewind' }, false, 'Went back', '2 edited'],
    ['labelled', { kind: 'manual', label: 'before the rebrand' }, false, '“before the rebrand”', '2 files changed'],
    ['labelled, one file changed', { kind: 'manual', label: 'x', changed: 1 }, false, '“x”', '1 file changed'],
    ['labelled, nothing changed', { kind: 'manual', label: 'x', changed: 0 }, false, '“x”', 'No changes'],
    ['labelled oldest', { kind: 'manual', label: 'start', bytesDelta: 0 }, true, '“start”', ''],
    ['unlabelled oldest', { fileCount: 1 }, true, 'First look · 1 file', ''],
    ['unlabelled oldest with a size change', { fileCount: 5, bytesDelta: 10 }, true, 'First look · 5 files', '+10 bytes'],
    ['no changes', { changed: 0, summary: 'No changes' }, false, 'No changes', ''],
    ['changes', { changed: 3, summary: '1 added, 2 edited', bytesDelta: 512 }, false, '3 files changed', '1 added, 2 edited · +512 bytes'],
    ['one change', { changed: 1, summary: '1 deleted', bytesDelta: -7 }, false, '1 file changed', '1 deleted · −7 bytes'],
  ] as const)('%s', (_name, over, oldest, title, sub) => {
    const s = snap(over as Partial<Snapshot>);
    expect(momentTitle(s, oldest)).toBe(title);
    expect(momentSubtitle(s, oldest)).toBe(sub);
  });
});

describe('groupByDay', () => {
  const at = (y: number, mo: number, d: number, h: number) => new Date(y, mo, d, h).getTime();

  it('cuts a newest-first list into bands keyed by local midnight', () => {
    const times = [at(2024, 4, 3, 23), at(2024, 4, 3, 0), at(2024, 4, 2, 12), at(2024, 3, 30, 9)];
    const bands = groupByDay(times, (t) => t);
    expect(bands.map((b) => [b.key, b.items])).toEqual([
      [at(2024, 4, 3, 0), [times[0], times[1]]],
      [at(2024, 4, 2, 0), [times[2]]],
      [at(2024, 3, 30, 0), [times[3]]],
    ]);
  });

  it('merges only neighbours', () => {
    const t = [at(2024, 0, 2, 10), at(2024, 0, 1, 10), at(2024, 0, 2, 9)];
    expect(groupByDay(t, (x) => x).map((b) => b.items.length)).toEqual([1, 1, 1]);
  });

  it('gives no bands for an empty list', () => {
    expect(groupByDay([], (x: number) => x)).toEqual([]);
  });
});

describe('changeRows', () => {
  function entry(status: DiffEntry['status'], path: string, over: Partial<DiffEntry> = {}): DiffEntry {
    return {
      status,
      path,
      oldHash: null,
      newHash: null,
      oldSize: 0,
      newSize: 0,
      isImage: false,
      isText: true,
      isPdf: false,
      movedFrom: null,
      ...over,
    };
  }
  function diff(over: Partial<SnapshotDiff>): SnapshotDiff {
    return { older: 1, newer: 2, added: [], removed: [], modified: [], moved: [], sizeDelta: 0, ...over };
  }

  it('reads each kind of entry as the effect of going back', () => {
    const rows = changeRows(
      diff({
        removed: [entry('removed', 'b.txt')],
        modified: [entry('modified', 'c.txt', { oldSize: 100, newSize: 2148 }), entry('modified', 'd.txt', { oldSize: 3000, newSize: 3000 })],
        moved: [entry('moved', 'e.txt', { movedFrom: 'old/place/e0.txt' }), entry('moved', 'f.txt')],
        added: [entry('added', 'a.txt')],
      }),
    );
    expect(rows).toEqual([
      { path: 'a.txt', cls: 'gone', fx: 'goes away' },
      { path: 'b.txt', cls: 'back', fx: 'comes back' },
      { path: 'c.txt', cls: 'edit', fx: 'changes 2.0 KB' },
      { path: 'd.txt', cls: 'edit', fx: 'changes 2.9 KB' },
      { path: 'e.txt', cls: 'edit', fx: 'moves back to e0.txt' },
      { path: 'f.txt', cls: 'edit', fx: 'moves back to ' },
    ]);
  });

  it('sorts by the locale, not by code units, and keeps equal paths in list order', () => {
    const rows = changeRows(
      diff({
        added: [entry('added', 'same.txt'), entry('added', 'Zeta.txt')],
        moved: [entry('moved', 'same.txt', { movedFrom: 'x' })],
        modified: [entry('modified', 'same.txt', { oldSize: 1, newSize: 2 })],
        removed: [entry('removed', 'same.txt'), entry('removed', 'alpha.txt')],
      }),
    );
    expect(rows.map((r) => `${r.path}:${r.cls}`)).toEqual([
      'alpha.txt:back',
      'same.txt:back',
      'same.txt:edit',
      'same.txt:edit',
      'same.txt:gone',
      'Zeta.txt:gone',
    ]);
    expect(rows[2].fx).toBe('changes 1 bytes');
    expect(rows[3].fx).toBe('moves back to x');
  });
});
