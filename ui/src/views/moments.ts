// Texts and groupings of the timeline: moment titles and sub lines, day bands
// and the rows that say what going back would change.
import { baseName, dayKey, formatSize, plural, signedSize } from '../format';
import type { DayGroup, Snapshot, SnapshotDiff } from '../types';

/** The title line of a timeline row. */
export function momentTitle(s: Snapshot, oldest: boolean): string {
  if (s.kind === 'pre-restore') return 'Before going back';
  if (s.kind === 'rewind') return s.label ? `Put back ${baseName(s.label)}` : 'Went back';
  if (s.label) return `\u201c${s.label}\u201d`;
  if (oldest) return `First look \u00b7 ${plural(s.fileCount, 'file')}`;
  if (s.changed === 0) return 'No changes';
  return `${plural(s.changed, 'file')} changed`;
}

/** The muted sub line of a timeline row; may be empty. */
export function momentSubtitle(s: Snapshot, oldest: boolean): string {
  const parts: string[] = [];
  if (s.kind === 'pre-restore') {
    parts.push('How it looked right before');
  } else if (s.label && !oldest) {
    parts.push(s.changed !== 0 ? `${plural(s.changed, 'file')} changed` : 'No changes');
  } else if (!oldest && s.changed > 0) {
    parts.push(s.summary);
  }
  if (s.bytesDelta !== 0) parts.push(signedSize(s.bytesDelta));
  return parts.join(' \u00b7 ');
}

/**
 * Cuts a newest-first list into day bands. Only neighbours are merged: an
 * element joins the last band when it falls on that band's day.
 */
export function groupByDay<T>(items: readonly T[], timeOf: (item: T) => number): DayGroup<T>[] {
  const bands: DayGroup<T>[] = [];
  let last: DayGroup<T> | null = null;
  for (const item of items) {
    const key = dayKey(timeOf(item));
    if (last && last.key === key) {
      last.items.push(item);
    } else {
      last = { key, items: [item] };
      bands.push(last);
    }
  }
  return bands;
}

export type ChangeClass = 'back' | 'edit' | 'gone';

/** One line of the change preview. */
export interface ChangeRow {
  path: string;
  cls: ChangeClass;
  fx: string;
}

const pathOrder = new Intl.Collator(undefined).compare;

/**
 * The comparison read as the effect of going back to its older moment, sorted
 * by path with the locale's comparison. The sort is stable, so equal paths
 * keep the order removed, modified, moved, added.
 */
export function changeRows(diff: SnapshotDiff): ChangeRow[] {
  const rows: ChangeRow[] = [];
  for (const e of diff.removed) rows.push({ path: e.path, cls: 'back', fx: 'comes back' });
  for (const e of diff.modified) {
    const d = Math.abs(e.newSize - e.oldSize);
    rows.push({ path: e.path, cls: 'edit', fx: `changes ${formatSize(d === 0 ? e.oldSize : d)}` });
  }
  for (const e of diff.moved) {
    rows.push({ path: e.path, cls: 'edit', fx: `moves back to ${e.movedFrom ? baseName(e.movedFrom) : ''}` });
  }
  for (const e of diff.added) rows.push({ path: e.path, cls: 'gone', fx: 'goes away' });
  // Array.prototype.sort is stable.
  return rows.sort((x, y) => pathOrder(x.path, y.path));
}
