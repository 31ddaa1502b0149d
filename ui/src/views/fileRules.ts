// The decisions of the Files tab, kept apart from the components so they can
// be checked on their own: filtering, keeping the selection across reloads,
// choosing the version to show, and which buttons a version row offers.
import type { FileSummary, FileVersion } from '../types';

/** Files whose path contains the trimmed, lower-cased search text. */
export function filterFiles(files: readonly FileSummary[], lowered: readonly string[], search: string): readonly FileSummary[] {
  const q = search.trim().toLowerCase();
  if (q === '') return files;
  const out: FileSummary[] = [];
  for (let i = 0; i < files.length; i++) if (lowered[i].includes(q)) out.push(files[i]);
  return out;
}

/** The line shown when the filtered list is empty. */
export function noFilesText(search: string): string {
  return `No files${search !== '' ? ' match' : ' yet'}.`;
}

/** The selected path after a new file list arrived. */
export function keepSelectedPath(selected: string | null, files: readonly FileSummary[]): string | null {
  if (selected !== null && files.some((f) => f.path === selected)) return selected;
  return files.length > 0 ? files[0].path : null;
}

/** The version selected after the versions were (re)loaded: the newest with content. */
export function initialVersion(versions: readonly FileVersion[]): number | null {
  const withContent = versions.find((v) => v.hash !== null);
  if (withContent) return withContent.snapshotId;
  return versions.length > 0 ? versions[0].snapshotId : null;
}

export interface VersionButtons {
  now: boolean;
  compare: boolean;
  putBack: boolean;
}

/**
 * What a version row shows besides its texts (the keep-forever star is on
 * every row). `summary` is the selected file's entry of the file list, if any.
 */
export function versionButtons(
  v: FileVersion,
  versions: readonly FileVersion[],
  summary: FileSummary | undefined,
  selectedId: number | null,
): VersionButtons {
  const first = versions[0];
  const isFirst = first !== undefined && first.snapshotId === v.snapshotId;
  const now = isFirst && !(summary?.deleted ?? false);
  const compare = v.snapshotId !== selectedId && v.hash !== null;
  const putBack = !now && !(isFirst && v.hash === null);
  return { now, compare, putBack };
}

/**
 * The older and the newer version of the preview. With both present the
 * older is the compared one only when it is strictly earlier; without a
 * comparison there is no older version.
 */
export function orderPair(sel: FileVersion | null, cmp: FileVersion | null): { older: FileVersion | null; newer: FileVersion | null } {
  if (sel && cmp) return cmp.takenAt < sel.takenAt ? { older: cmp, newer: sel } : { older: sel, newer: cmp };
  return { older: null, newer: sel };
}
