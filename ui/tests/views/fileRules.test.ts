import { describe, expect, it } from 'vitest';
import {
  filterFiles,
  initialVersion,
  keepSelectedPath,
  noFilesText,
  orderPair,
  versionButtons,
} from '../../src/views/fileRules';
import { previewModeOf } from '../../src/views/FilePreview';
import type { FileSummary, FileVersion } from '../../src/types';

const v = (snapshotId: number, hash: string | null, takenAt = snapshotId): FileVersion => ({
  snapshotId,
  takenAt,
  hash,
  size: hash ? 10 : 0,
  delta: 0,
  app: null,
  pinned: false,
});
const file = (path: string, deleted = false): FileSummary => ({ path, versions: 1, lastChangedAt: 0, size: 1, deleted });

describe('version rows', () => {
  const rows = (versions: FileVersion[], summary: FileSummary | undefined, selected: number | null) =>
    versions.map((x) => {
      const b = versionButtons(x, versions, summary, selected);
      return `${x.snapshotId}:${b.now ? 'now ' : ''}${b.compare ? 'cmp ' : ''}${b.putBack ? 'back' : ''}`.trim();
    });

  it('a file that exists: the newest is Now and offers no put-back', () => {
    const versions = [v(3, 'h3'), v(2, 'h2'), v(1, 'h1')];
    expect(rows(versions, file('a'), 3)).toEqual(['3:now', '2:cmp back', '1:cmp back']);
  });

  it('a deleted file: the newest row has no Now and no put-back; older rows with content offer one', () => {
    const versions = [v(4, null), v(3, 'h3'), v(2, null), v(1, 'h1')];
    expect(rows(versions, file('a', true), 3)).toEqual(['4:', '3:back', '2:back', '1:cmp back']);
  });

  it('a file missing from the file list counts as not deleted', () => {
    const versions = [v(2, 'h2'), v(1, 'h1')];
    expect(rows(versions, undefined, 1)).toEqual(['2:now cmp', '1:back']);
  });

  it('a deletion further down offers "Delete it again" but never compare', () => {
    const versions = [v(3, 'h3'), v(2, null), v(1, 'h1')];
    const b = versionButtons(versions[1], versions, file('a'), 3);
    expect(b).toEqual({ now: false, compare: false, putBack: true });
  });
});

describe('selection and versions after a reload', () => {
  it.each([
    ['kept when still listed', 'b', ['a', 'b'], 'b'],
    ['the first file when gone', 'c', ['a', 'b'], 'a'],
    ['the first file when nothing was selected', null, ['a'], 'a'],
    ['null for an empty list', 'a', [], null],
  ] as const)('selected path: %s', (_n, before, paths, after) => {
    expect(keepSelectedPath(before, paths.map((p) => file(p)))).toBe(after);
  });

  it.each([
    ['the newest with content', [v(3, null), v(2, 'h'), v(1, 'h')], 2],
    ['the first when none has content', [v(3, null), v(2, null)], 3],
    ['null for no versions', [], null],
  ] as const)('selected version: %s', (_n, versions, want) => {
    expect(initialVersion(versions)).toBe(want);
  });
});

describe('search', () => {
  const files = [file('src/App.tsx'), file('README.md'), file('docs/app notes.txt')];
  const lowered = files.map((f) => f.path.toLowerCase());
  const paths = (q: string) => filterFiles(files, lowered, q).map((f) => f.path);

  it('matches the trimmed text anywhere in the path, ignoring case', () => {
    expect(paths('  APP ')).toEqual(['src/App.tsx', 'docs/app notes.txt']);
    expect(paths('docs/')).toEqual(['docs/app notes.txt']);
    expect(paths('app notes')).toEqual(['docs/app notes.txt']);
  });

  it('blanks alone show every file, but the empty line still says "match"', () => {
    expect(paths('   ')).toHaveLength(3);
    expect(noFilesText('   ')).toBe('No files match.');
    expect(noFilesText('')).toBe('No files yet.');
  });
});

describe('preview', () => {
  it('orders a comparison by time, the selected version first on a tie', () => {
    const sel = v(5, 'a', 100);
    expect(orderPair(sel, v(4, 'b', 50))).toEqual({ older: v(4, 'b', 50), newer: sel });
    expect(orderPair(sel, v(6, 'b', 150))).toEqual({ older: sel, newer: v(6, 'b', 150) });
    expect(orderPair(sel, v(6, 'b', 100))).toEqual({ older: sel, newer: v(6, 'b', 100) });
    expect(orderPair(sel, null)).toEqual({ older: null, newer: sel });
  });

  it.each([
    ['scan.PDF', 'thumb'],
    ['photo.JPEG', 'thumb'],
    ['a/b.png', 'thumb'],
    ['anim.gif', 'text'],
    ['pdf', 'text'],
    ['notes.md', 'text'],
  ] as const)('%s previews as %s', (name, mode) => {
    expect(previewModeOf(name)).toBe(mode);
  });
});
