// Day arithmetic is checked in a zone with daylight-saving changes.
process.env.TZ = 'America/New_York';

import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  baseName,
  dayLabel,
  dirName,
  fileNameList,
  folderName,
  formatSize,
  homePath,
  isBigFolder,
  isImageName,
  isPdfName,
  midnight,
  plural,
  relativeTime,
  signedSize,
  whenLabel,
} from '../src/format';
import type { Folder, InspectResult } from '../src/types';

afterEach(() => {
  vi.useRealTimers();
});

function at(iso: string): number {
  // Local time in the zone set above.
  return new Date(iso).getTime();
}

describe('formatSize', () => {
  it.each([
    [0, '0 bytes'],
    [1, '1 bytes'],
    [1023, '1023 bytes'],
    [-1023, '-1023 bytes'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10239, '10.0 KB'], // 9.999… is below 10, so it keeps its decimal
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [-2048, '-2.0 KB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d → %s', (b, text) => {
    expect(formatSize(b)).toBe(text);
  });
});

describe('signedSize', () => {
  it.each([
    [0, ''],
    [512, '+512 bytes'],
    [-512, '\u2212512 bytes'],
    [2048, '+2.0 KB'],
    [-2048, '\u22122.0 KB'],
  ])('%d → %s', (d, text) => {
    expect(signedSize(d)).toBe(text);
  });

  it('uses the minus sign, never the hyphen, for a loss', () => {
    expect(signedSize(-7)).not.toContain('-');
  });
});

describe('relativeTime', () => {
  const now = at('2024-06-15T12:00:00');
  const S = 1000;
  const M = 60 * S;
  const H = 60 * M;
  const D = 24 * H;

  it.each([
    [0, 'just now'],
    [44 * S, 'just now'],
    [45 * S, '1 min ago'],
    [90 * S, '2 min ago'],
    [59 * M, '59 min ago'],
    [59 * M + 29 * S, '59 min ago'],
    [59 * M + 30 * S, '1 hour ago'],
    [90 * M, '2 hours ago'],
    [23 * H + 29 * M, '23 hours ago'],
    [23 * H + 30 * M, '1 day ago'],
    [36 * H, '2 days ago'],
    [29 * D + 11 * H, '29 days ago'],
  ])('%d ms ago → %s', (ago, text) => {
    vi.useFakeTimers({ now });
    expect(relativeTime(now - ago)).toBe(text);
  });

  it('gives the short date from 29 days 12 hours on', () => {
    vi.useFakeTimers({ now });
    expect(relativeTime(now - (29 * D + 12 * H))).toBe('May 17, 2024');
  });

  it('treats a time ahead of now as just now', () => {
    vi.useFakeTimers({ now });
    expect(relativeTime(now + 5 * H)).toBe('just now');
  });
});

describe('dayLabel and whenLabel', () => {
  it.each([
    // Spring forward: the previous day is 23 hours long.
    ['2024-03-10T12:00:00', '2024-03-09T08:00:00'],
    ['2024-03-11T00:30:00', '2024-03-10T23:30:00'],
    // Fall back: the previous day is 25 hours long.
    ['2024-11-03T12:00:00', '2024-11-02T08:00:00'],
    ['2024-11-04T00:30:00', '2024-11-03T23:30:00'],
  ])('names the previous day Yesterday across a daylight-saving change (now %s)', (nowIso, thenIso) => {
    vi.useFakeTimers({ now: at(nowIso) });
    expect(dayLabel(at(thenIso))).toBe('Yesterday');
    expect(whenLabel(at(thenIso)).startsWith('yesterday at ')).toBe(true);
  });

  it('names the same day Today even across the change', () => {
    vi.useFakeTimers({ now: at('2024-03-10T23:00:00') });
    expect(dayLabel(at('2024-03-10T00:30:00'))).toBe('Today');
    expect(whenLabel(at('2024-03-10T14:17:00'))).toBe('today at 2:17 PM');
  });

  it('writes older days out, with the year only when it differs', () => {
    vi.useFakeTimers({ now: at('2024-06-15T12:00:00') });
    expect(dayLabel(at('2024-06-10T09:00:00'))).toBe('Monday, June 10');
    expect(dayLabel(at('2023-12-29T09:00:00'))).toBe('Friday, December 29, 2023');
    expect(whenLabel(at('2023-12-29T09:05:00'))).toBe('December 29 at 9:05 AM');
  });

  it('finds the local midnight of a day that starts the change', () => {
    const m = midnight(at('2024-03-10T15:00:00'));
    expect(new Date(m).getHours()).toBe(0);
    expect(new Date(m).getDate()).toBe(10);
  });
});

describe('paths and names', () => {
  it.each([
    ['/Users/ana/Documents', '~/Documents'],
    ['/Users/ana', '~'],
    ['/home/ana/Projects/x', '~/Projects/x'],
    ['/Volumes/Data/x', '/Volumes/Data/x'],
    ['/Users/', '/Users/'],
    ['/Users//x', '/Users//x'],
    ['/srv/Users/ana', '/srv/Users/ana'],
  ])('homePath(%s) → %s', (p, text) => {
    expect(homePath(p)).toBe(text);
  });

  it.each([
    ['a/b/c.txt', 'c.txt', 'a/b'],
    ['c.txt', 'c.txt', ''],
    ['a/b/', 'a/b/', 'a/b'],
    ['a\\b\\c.txt', 'c.txt', 'a/b'],
    ['/Users/you/Site', 'Site', '/Users/you'],
  ])('baseName/dirName of %s', (p, base, dir) => {
    expect(baseName(p)).toBe(base);
    expect(dirName(p)).toBe(dir);
  });

  it('names a folder by its label unless the label is empty', () => {
    const f = { path: '/Users/you/Work/Invoices', label: null } as Folder;
    expect(folderName(f)).toBe('Invoices');
    expect(folderName({ ...f, label: '' })).toBe('Invoices');
    expect(folderName({ ...f, label: 'Bills' })).toBe('Bills');
  });

  it.each([
    [[], ''],
    [['a/one.txt'], 'one.txt'],
    [['a/one.txt', 'two.txt'], 'one.txt, two.txt'],
    [['a/one.txt', 'two.txt', 'b/c/three.txt'], 'one.txt, two.txt and 1 more'],
    [['1', '2', '3', '4', '5'], '1, 2 and 3 more'],
  ])('fileNameList(%j) → %s', (paths, text) => {
    expect(fileNameList(paths)).toBe(text);
  });

  it('plural adds s unless the count is exactly one', () => {
    expect([0, 1, 2].map((n) => plural(n, 'moment'))).toEqual(['0 moments', '1 moment', '2 moments']);
  });

  it.each([
    ['a.png', true, false],
    ['A.JPG', true, false],
    ['x.Jpeg', true, false],
    ['png', false, false],
    ['a.png.txt', false, false],
    ['doc.PDF', false, true],
    ['pdf', false, false],
  ])('%s: image %s, pdf %s', (name, img, pdf) => {
    expect(isImageName(name)).toBe(img);
    expect(isPdfName(name)).toBe(pdf);
  });
});

describe('isBigFolder', () => {
  const base: InspectResult = { path: '/x', name: 'x', ok: true, reason: null, files: 0, bytes: 0, capped: false };
  it.each([
    [{ files: 20_000 }, false],
    [{ files: 20_001 }, true],
    [{ bytes: 5 * 1024 ** 3 }, false],
    [{ bytes: 5 * 1024 ** 3 + 1 }, true],
    [{ capped: true }, true],
  ])('%j → %s', (over, big) => {
    expect(isBigFolder({ ...base, ...over })).toBe(big);
  });
});
