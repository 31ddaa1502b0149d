import { describe, expect, it } from 'vitest';
import { createMockBackend, demoTexts, fnv1a } from '../src/mock';
import type { FileSummary, FileVersion, Folder, InspectResult, RewindOutcome, Snapshot, SnapshotDiff } from '../src/types';

const NOW = Date.UTC(2024, 5, 15, 12);
const HOUR = 3_600_000;

function backend(opts: { onboard?: boolean } = {}) {
  const waits: number[] = [];
  const b = createMockBackend({
    now: NOW,
    onboard: opts.onboard,
    sleep: async (ms) => {
      waits.push(ms);
    },
  });
  const call = <T>(cmd: string, args: Record<string, unknown> = {}) => b.callMock(cmd, args) as Promise<T>;
  return { b, call, waits };
}

describe('mockHash', () => {
  it.each([
    ['abc', 'm1a47e90b'],
    ['', 'm811c9dc5'],
  ])('hashes %j to %s', (text, hash) => {
    expect(fnv1a(text)).toBe(hash);
  });

  it('hashes UTF-16 code units, not bytes', () => {
    // "é" is one code unit (0xe9); as UTF-8 bytes it would be two.
    let h = 2166136261;
    h = Math.imul(h ^ 0xe9, 16777619) >>> 0;
    expect(fnv1a('é')).toBe(`m${h.toString(16)}`);
  });

  it('registers the text so get_text can read it back', async () => {
    const { b, call } = backend();
    const h = b.mockHash('hello there');
    expect(await call('get_text', { hash: h })).toBe('hello there');
    expect(await call('get_text', { hash: 'mdeadbeef' })).toBeNull();
  });
});

describe('demo data', () => {
  it('has texts of the stated lengths', () => {
    expect(demoTexts.styles.map((t) => t.length)).toEqual([72, 126, 210, 28]);
    expect(demoTexts.index.map((t) => t.length)).toEqual([132, 176]);
    expect(demoTexts.notes.map((t) => t.length)).toEqual([33, 71]);
  });

  it('summarises folder 1 newest first', async () => {
    const { call } = backend();
    const snaps = await call<Snapshot[]>('list_snapshots', { folderId: 1 });
    expect(snaps.map((s) => [s.id, s.summary, s.bytesDelta])).toEqual([
      [106, '1 deleted', -7],
      [105, '1 added', 7],
      [104, '1 edited', 28 - 210],
      [103, '1 edited', 71 - 33],
      [102, '2 edited', 176 - 132 + 210 - 126],
      [101, '1 edited', 126 - 72],
      [100, 'First look · 3 files', 0],
    ]);
    expect(snaps[6].changed).toBe(3);
    expect(snaps[4].changed).toBe(2);
    expect(snaps[0].totalBytes).toBe(176 + 71 + 28);
    expect(snaps[1].fileCount).toBe(4);
    expect(snaps.find((s) => s.id === 102)).toMatchObject({ kind: 'manual', label: 'before the client call', pinned: true });
  });

  it('lists folder 1 files by last change', async () => {
    const { call } = backend();
    const files = await call<FileSummary[]>('list_files', { folderId: 1 });
    expect(files.map((f) => f.path)).toEqual(['draft.txt', 'styles.css', 'notes.md', 'index.html']);
    expect(files[0]).toEqual({ path: 'draft.txt', versions: 2, lastChangedAt: NOW - 7 * HOUR, size: 7, deleted: true });
    expect(files[1]).toMatchObject({ versions: 4, size: 28, deleted: false, lastChangedAt: NOW - 25 * HOUR });
  });

  it('follows styles.css through its versions', async () => {
    const { call } = backend();
    const versions = await call<FileVersion[]>('file_history', { folderId: 1, path: 'styles.css' });
    expect(versions.map((v) => v.snapshotId)).toEqual([104, 102, 101, 100]);
    expect(versions.map((v) => v.app)).toEqual(Array(4).fill('Visual Studio Code'));
    expect(versions.map((v) => v.delta)).toEqual([28 - 210, 210 - 126, 126 - 72, 0]);
    expect(versions.map((v) => v.pinned)).toEqual([false, true, false, false]);
  });

  it('shows a deletion of draft.txt, then its first appearance', async () => {
    const { call } = backend();
    const versions = await call<FileVersion[]>('file_history', { folderId: 1, path: 'draft.txt' });
    expect(versions).toHaveLength(2);
    expect(versions[0]).toMatchObject({ snapshotId: 106, hash: null, size: 0, delta: -7, app: null });
    expect(versions[1]).toMatchObject({ snapshotId: 105, size: 7, delta: 0 });
    expect(versions[1].hash).toBe(fnv1a('scratch'));
  });

  it('reports storage 48213 / 10 / 4', async () => {
    const { call } = backend();
    expect(await call('storage_usage')).toEqual({ blobsBytes: 48213, snapshotCount: 10, folderCount: 4 });
  });

  it('answers folder records in the core key order', async () => {
    const { call } = backend();
    const folders = await call<Folder[]>('list_folders');
    expect(Object.keys(folders[0])).toEqual([
      'id', 'path', 'label', 'mode', 'autoIntervalSecs', 'createdAt', 'lastSnapshotAt', 'snapshotCount', 'paused', 'exists',
    ]);
    expect(folders.map((f) => [f.id, f.mode, f.paused, f.snapshotCount])).toEqual([
      [1, 'continuous', false, 7],
      [2, 'continuous', false, 1],
      [3, 'manual', false, 1],
      [4, 'continuous', true, 1],
    ]);
    expect(folders[0].lastSnapshotAt).toBe(NOW - 7 * HOUR);
  });

  it('diffs two moments with hashes and sizes', async () => {
    const { call } = backend();
    const d = await call<SnapshotDiff>('diff_snapshots', { older: 104, newer: 106 });
    expect(d.added).toEqual([]);
    expect(d.removed).toEqual([]);
    expect(d.modified).toEqual([]);
    expect(d.sizeDelta).toBe(0);
    const d2 = await call<SnapshotDiff>('diff_snapshots', { older: 100, newer: 106 });
    expect(d2.modified.map((e) => e.path)).toEqual(['index.html', 'notes.md', 'styles.css']);
    expect(d2.modified[2]).toMatchObject({ oldSize: 72, newSize: 28, isText: true, movedFrom: null });
    expect(d2.sizeDelta).toBe(176 + 71 + 28 - (132 + 33 + 72));
    const d3 = await call<SnapshotDiff>('diff_snapshots', { older: 106, newer: 105 });
    expect(d3.added[0]).toMatchObject({ path: 'draft.txt', oldHash: null, oldSize: 0, newSize: 7 });
  });
});

describe('mock commands', () => {
  it('rejects an unknown command at once, without waiting', async () => {
    const { call, waits } = backend();
    await expect(call('no_such_thing')).rejects.toThrow('mock: no handler for no_such_thing');
    expect(waits).toEqual([]);
  });

  it('waits 30 ms, or 1,500 ms for add_folder', async () => {
    const { call, waits } = backend();
    await call('list_folders');
    await call('add_folder', { path: '/Users/you/New', label: 'ignored', mode: 'continuous' });
    expect(waits).toEqual([30, 1500]);
  });

  it('answers copies, so changing an answer changes nothing', async () => {
    const { call } = backend();
    const s = await call<{ exclusions: string[] }>('get_settings');
    s.exclusions.push('x');
    expect((await call<{ exclusions: string[] }>('get_settings')).exclusions).toEqual(['.git', 'node_modules', '.DS_Store']);
  });

  it('saves a moment with no changes after load', async () => {
    const { call } = backend();
    await call('snapshot_now', { folderId: 1, label: null });
    const snaps = await call<Snapshot[]>('list_snapshots', { folderId: 1 });
    expect(snaps[0]).toMatchObject({ summary: 'No changes', changed: 0, kind: 'manual', label: null, bytesDelta: 0 });
  });

  it('checks folders', async () => {
    const { call } = backend();
    expect(await call<InspectResult>('inspect_folder', { path: '/Users/you/Documents' })).toEqual({
      path: '/Users/you/Documents', name: 'Documents', ok: true, reason: null, files: 50_000, bytes: 9_000_000_000, capped: true,
    });
    expect(await call<InspectResult>('inspect_folder', { path: '/Users/you/Sites/Client Site' })).toEqual({
      path: '/Users/you/Sites/Client Site', name: 'Client Site', ok: false,
      reason: '\u201cClient Site\u201d is already protected.', files: 0, bytes: 0, capped: false,
    });
    expect(await call<InspectResult>('inspect_folder', { path: '/tmp/Other' })).toMatchObject({ ok: true, files: 1240, capped: false });
  });

  it('adds a folder with one first-look moment and no label', async () => {
    const { call } = backend();
    const f = await call<Folder>('add_folder', { path: '/Users/you/Projects/New Folder 5', label: 'x', mode: 'manual' });
    expect(f).toMatchObject({ id: 110, label: null, mode: 'manual', snapshotCount: 1, paused: false, exists: true });
    const snaps = await call<Snapshot[]>('list_snapshots', { folderId: f.id });
    expect(snaps).toHaveLength(1);
    expect(snaps[0]).toMatchObject({ id: 111, summary: 'First look · 1 files', kind: 'manual' });
  });

  it('goes back and undoes the going back', async () => {
    const { call } = backend();
    const r = await call<RewindOutcome>('rewind_folder', { snapshotId: 100 });
    expect(r).toEqual({ preId: 110, failed: [] });
    let snaps = await call<Snapshot[]>('list_snapshots', { folderId: 1 });
    expect(snaps.slice(0, 2).map((s) => [s.id, s.kind])).toEqual([[111, 'rewind'], [110, 'pre-restore']]);
    expect(snaps[0].summary).toBe('3 edited');
    const undo = await call<RewindOutcome>('rewind_folder', { snapshotId: r.preId });
    expect(undo.preId).toBe(112);
    snaps = await call<Snapshot[]>('list_snapshots', { folderId: 1 });
    expect(snaps.slice(0, 2).map((s) => [s.id, s.kind])).toEqual([[113, 'rewind'], [112, 'pre-restore']]);
    expect(snaps[0].totalBytes).toBe(176 + 71 + 28);
  });

  it('puts one file back between two safety moments', async () => {
    const { call } = backend();
    const out = await call('restore_file_replace', { snapshotId: 105, path: 'draft.txt' });
    expect(out).toEqual({ path: '/Users/you/Sites/Client Site/draft.txt', overwritten: false, failed: [] });
    const snaps = await call<Snapshot[]>('list_snapshots', { folderId: 1 });
    expect(snaps[0]).toMatchObject({ kind: 'rewind', label: 'draft.txt', summary: '1 added' });
    expect(snaps[1]).toMatchObject({ kind: 'pre-restore', summary: 'No changes' });
  });

  it('removes a put-back file the moment lacks', async () => {
    const { call } = backend();
    await call('restore_file_replace', { snapshotId: 106, path: 'draft.txt' });
    await call('restore_file_replace', { snapshotId: 100, path: 'nope.txt' });
    const files = await call<FileSummary[]>('list_files', { folderId: 1 });
    expect(files.find((f) => f.path === 'nope.txt')).toBeUndefined();
  });

  it('fails for unknown folders and moments, but lists nothing for unknown ids', async () => {
    const { call } = backend();
    await expect(call('set_folder_paused', { id: 999, paused: true })).rejects.toThrow('folder not found');
    await expect(call('rewind_folder', { snapshotId: 999 })).rejects.toThrow('that moment no longer exists');
    await expect(call('snapshot_now', { folderId: 999, label: null })).rejects.toThrow('folder not found');
    expect(await call('list_snapshots', { folderId: 999 })).toEqual([]);
    expect(await call('list_files', { folderId: 999 })).toEqual([]);
    expect(await call('file_history', { folderId: 1, path: 'nope' })).toEqual([]);
  });

  it('removes a folder but keeps its moments counted', async () => {
    const { call } = backend();
    expect(await call('remove_folder', { id: 2 })).toBeNull();
    expect((await call<Folder[]>('list_folders')).map((f) => f.id)).toEqual([1, 3, 4]);
    expect(await call('storage_usage')).toEqual({ blobsBytes: 48213, snapshotCount: 10, folderCount: 3 });
  });

  it('stores settings and the onboarded flag', async () => {
    const { call } = backend();
    const s = { debounceSecs: 9, defaultIntervalSecs: 600, exclusions: ['a'], retentionKeepDays: 2, retentionDailyDays: 3 };
    await call('set_settings', { settings: s });
    expect(await call('get_settings')).toEqual(s);
    expect(await call('get_onboarded')).toBe(true);
    await call('set_onboarded', { done: false });
    expect(await call('get_onboarded')).toBe(false);
  });

  it('starts empty and not onboarded with onboard=1', async () => {
    const { call } = backend({ onboard: true });
    expect(await call('get_onboarded')).toBe(false);
    expect(await call('list_folders')).toEqual([]);
    expect((await call<{ snapshotCount: number }>('storage_usage')).snapshotCount).toBe(10);
  });

  it('marks a folder on an old drive as missing', async () => {
    const { call } = backend();
    const f = await call<Folder>('add_folder', { path: '/Volumes/Old Drive/Photos', label: null, mode: null });
    expect(f.exists).toBe(false);
    expect(f.mode).toBe('continuous');
  });
});
