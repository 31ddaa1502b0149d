// In-memory stand-in for the core, used when the page runs in a plain
// browser (no shell bridge). It answers all 24 commands with the same JSON
// shapes as the core, from a small demo data set that lives as long as the
// page. It imitates the shapes, not the core's rules: no exclusions, no
// moves, no thumbnails, no retention.
import type {
  DiffEntry,
  FileSummary,
  FileVersion,
  Folder,
  InspectResult,
  RestoreOutcome,
  RewindOutcome,
  Settings,
  Snapshot,
  SnapshotDiff,
  StorageUsage,
} from './types';

type FileMap = Map<string, string>;

export interface MockFolder {
  id: number;
  path: string;
  label: string | null;
  mode: string;
  paused: boolean;
  createdAt: number;
  live: FileMap;
}

export interface MockSnapshot {
  id: number;
  folderId: number;
  takenAt: number;
  label: string | null;
  kind: string;
  pinned: boolean;
  files: FileMap;
}

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

// Demo texts: three files of a small web site, in numbered versions.
const CSS_ROOT = ':root {\n  --ink: #1b1b1f;\n}\n';
const CSS_BODY = 'body {\n  color: var(--ink);\n  padding: 0;\n}\n';
const CSS_H1 = 'h1 {\n  font-size: 2.5rem;\n  letter-spacing: -0.5px;\n}\n';
const CSS_CTA = '.cta {\n  background: tomato;\n  color: #fff;\n  padding: 8px;\n  border-radius: 8px;\n}\n';
export const demoTexts = {
  styles: [CSS_ROOT + CSS_BODY, CSS_ROOT + CSS_BODY + CSS_H1, CSS_ROOT + CSS_BODY + CSS_H1 + CSS_CTA, CSS_ROOT],
  index: [
    '<!doctype html>\n<html lang="en">\n<head><link rel="stylesheet" href="styles.css"></head>\n<body>\n<h1>Client Site</h1>\n</body>\n</html>\n',
    '<!doctype html>\n<html lang="en">\n<head><link rel="stylesheet" href="styles.css"></head>\n<body>\n<h1>Client Site</h1>\n<a class="cta" href="#book">Book a call</a>\n</body>\n</html>\n',
  ],
  notes: ['# Notes\n\n- hero copy from client\n', '# Notes\n\n- hero copy from client\n- swap the CTA colour\n- launch Friday\n'],
};

/** FNV-1a (32 bits) over UTF-16 code units, as "m" + lower-case hex. */
export function fnv1a(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return `m${h.toString(16)}`;
}

function site(index: number, notes: number, styles: number): FileMap {
  return new Map([
    ['index.html', demoTexts.index[index - 1]],
    ['notes.md', demoTexts.notes[notes - 1]],
    ['styles.css', demoTexts.styles[styles - 1]],
  ]);
}

export interface MockOptions {
  /** Epoch ms the demo ages count back from. */
  now?: number;
  /** True previews the onboarding: not onboarded, empty folder list. */
  onboard?: boolean;
  /** Waits before answering; replaced by tests. */
  sleep?: (ms: number) => Promise<void>;
}

export function createMockBackend(opts: MockOptions = {}) {
  const mockNow = opts.now ?? Date.now();
  const sleep = opts.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  let mockNextId = 100;
  const mockBlobs = new Map<string, string>();
  const mockFolders: MockFolder[] = [];
  const mockSnapshots: MockSnapshot[] = [];
  const mockSettings: Settings = {
    debounceSecs: 30,
    defaultIntervalSecs: 600,
    exclusions: ['.git', 'node_modules', '.DS_Store'],
    retentionKeepDays: 7,
    retentionDailyDays: 90,
  };
  let mockOnboarded = !opts.onboard;

  function mockHash(text: string): string {
    const h = fnv1a(text);
    mockBlobs.set(h, text);
    return h;
  }

  function mockTotalBytes(files: FileMap): number {
    let n = 0;
    for (const t of files.values()) n += t.length;
    return n;
  }

  function mockSnapshotsOf(folderId: number): MockSnapshot[] {
    // Array.prototype.sort is stable: equal times keep their recorded order.
    return mockSnapshots.filter((s) => s.folderId === folderId).sort((a, b) => a.takenAt - b.takenAt);
  }

  function mockSnapshotById(id: number): MockSnapshot | undefined {
    return mockSnapshots.find((s) => s.id === id);
  }

  function folderById(id: number): MockFolder {
    const f = mockFolders.find((x) => x.id === id);
    if (!f) throw new Error('folder not found');
    return f;
  }

  function snapshotOrFail(id: number): MockSnapshot {
    const s = mockSnapshotById(id);
    if (!s) throw new Error('that moment no longer exists');
    return s;
  }

  function mockFolderRecord(f: MockFolder): Folder {
    const snaps = mockSnapshotsOf(f.id);
    return {
      id: f.id,
      path: f.path,
      label: f.label,
      mode: f.mode,
      autoIntervalSecs: 600,
      createdAt: f.createdAt,
      lastSnapshotAt: snaps.length ? snaps[snaps.length - 1].takenAt : null,
      snapshotCount: snaps.length,
      paused: f.paused,
      exists: !f.path.includes('Old Drive'),
    };
  }

  function addMockSnapshot(
    folderId: number,
    age: number,
    files: FileMap,
    kind = 'auto',
    label: string | null = null,
    pinned = false,
  ): MockSnapshot {
    const s: MockSnapshot = {
      id: mockNextId++,
      folderId,
      takenAt: mockNow - age,
      label,
      kind,
      pinned,
      files: new Map(files),
    };
    mockSnapshots.push(s);
    return s;
  }

  function takeMockSnapshot(folderId: number, kind: string, label: string | null): MockSnapshot {
    const f = folderById(folderId);
    const s = addMockSnapshot(folderId, 0, f.live, kind, label);
    for (const t of s.files.values()) mockHash(t);
    return s;
  }

  function entry(status: DiffEntry['status'], path: string, oldText?: string, newText?: string): DiffEntry {
    return {
      status,
      path,
      oldHash: oldText === undefined ? null : mockHash(oldText),
      newHash: newText === undefined ? null : mockHash(newText),
      oldSize: oldText?.length ?? 0,
      newSize: newText?.length ?? 0,
      isImage: false,
      isText: true,
      isPdf: false,
      movedFrom: null,
    };
  }

  function mockDiff(older: MockSnapshot, newer: MockSnapshot): SnapshotDiff {
    const added: DiffEntry[] = [];
    const removed: DiffEntry[] = [];
    const modified: DiffEntry[] = [];
    for (const [path, text] of newer.files) {
      const old = older.files.get(path);
      if (old === undefined) added.push(entry('added', path, undefined, text));
      else if (old !== text) modified.push(entry('modified', path, old, text));
    }
    for (const [path, text] of older.files) {
      if (!newer.files.has(path)) removed.push(entry('removed', path, text, undefined));
    }
    return {
      older: older.id,
      newer: newer.id,
      added,
      removed,
      modified,
      moved: [],
      sizeDelta: mockTotalBytes(newer.files) - mockTotalBytes(older.files),
    };
  }

  function snapshotRecords(folderId: number): Snapshot[] {
    const snaps = mockSnapshotsOf(folderId);
    const out: Snapshot[] = snaps.map((s, i) => {
      let changed: number;
      let summary: string;
      let bytesDelta: number;
      if (i > 0) {
        const prev = snaps[i - 1];
        const d = mockDiff(prev, s);
        changed = d.added.length + d.removed.length + d.modified.length;
        const parts: string[] = [];
        if (d.added.length) parts.push(`${d.added.length} added`);
        if (d.modified.length) parts.push(`${d.modified.length} edited`);
        if (d.removed.length) parts.push(`${d.removed.length} deleted`);
        summary = parts.length ? parts.join(', ') : 'No changes';
        bytesDelta = mockTotalBytes(s.files) - mockTotalBytes(prev.files);
      } else {
        changed = s.files.size;
        summary = `First look · ${s.files.size} files`;
        bytesDelta = 0;
      }
      return {
        id: s.id,
        folderId: s.folderId,
        takenAt: s.takenAt,
        label: s.label,
        kind: s.kind,
        totalBytes: mockTotalBytes(s.files),
        fileCount: s.files.size,
        pinned: s.pinned,
        summary,
        changed,
        bytesDelta,
      };
    });
    return out.reverse();
  }

  function appFor(path: string): string | null {
    if (path.endsWith('.css')) return 'Visual Studio Code';
    if (path.endsWith('.md')) return 'TextEdit';
    return null;
  }

  function fileVersions(folderId: number, path: string): FileVersion[] {
    const out: FileVersion[] = [];
    let seen = false;
    let last: string | null = null;
    for (const s of mockSnapshotsOf(folderId)) {
      const text = s.files.get(path) ?? null;
      if ((!seen && text !== null) || (seen && text !== last)) {
        out.push({
          snapshotId: s.id,
          takenAt: s.takenAt,
          hash: text === null ? null : mockHash(text),
          size: text === null ? 0 : text.length,
          delta: seen ? (text?.length ?? 0) - (last?.length ?? 0) : 0,
          app: appFor(path),
          pinned: s.pinned,
        });
      }
      if (seen || text !== null) {
        seen = true;
        last = text;
      }
    }
    return out.reverse();
  }

  function fileSummaries(folderId: number): FileSummary[] {
    const snaps = mockSnapshotsOf(folderId);
    const paths: string[] = [];
    const known = new Set<string>();
    for (const s of snaps) {
      for (const p of s.files.keys()) {
        if (!known.has(p)) {
          known.add(p);
          paths.push(p);
        }
      }
    }
    const newest = snaps[snaps.length - 1];
    const out = paths.map((path): FileSummary => {
      const versions = fileVersions(folderId, path);
      let size = 0;
      for (let i = snaps.length - 1; i >= 0; i--) {
        const t = snaps[i].files.get(path);
        if (t !== undefined) {
          size = t.length;
          break;
        }
      }
      return {
        path,
        versions: versions.length,
        lastChangedAt: versions.length ? versions[0].takenAt : 0,
        size,
        deleted: !newest.files.has(path),
      };
    });
    return out.sort((a, b) => b.lastChangedAt - a.lastChangedAt);
  }

  // Demo data.
  const demoFolders: Array<[string, string, boolean, number, FileMap]> = [
    ['/Users/you/Sites/Client Site', 'continuous', false, 6 * DAY, site(2, 2, 4)],
    ['/Users/you/Writing/Thesis', 'continuous', false, 5 * DAY, new Map([['thesis.md', '# Thesis\n']])],
    ['/Users/you/Work/Brand Assets', 'manual', false, 4 * DAY, new Map([['logo.svg', '<svg/>']])],
    ['/Users/you/Work/Invoices', 'continuous', true, 3 * DAY, new Map([['inv-001.txt', 'Invoice 1\n']])],
  ];
  demoFolders.forEach(([path, mode, paused, age, live], i) => {
    mockFolders.push({ id: i + 1, path, label: null, mode, paused, createdAt: mockNow - age, live });
  });
  addMockSnapshot(1, 98 * HOUR, site(1, 1, 1));
  addMockSnapshot(1, 75 * HOUR, site(1, 1, 2));
  addMockSnapshot(1, 56 * HOUR, site(2, 1, 3), 'manual', 'before the client call', true);
  addMockSnapshot(1, 29 * HOUR, site(2, 2, 3));
  addMockSnapshot(1, 25 * HOUR, site(2, 2, 4));
  addMockSnapshot(1, 8 * HOUR, new Map([...site(2, 2, 4), ['draft.txt', 'scratch']]));
  addMockSnapshot(1, 7 * HOUR, site(2, 2, 4));
  addMockSnapshot(2, 14 * HOUR, mockFolders[1].live);
  addMockSnapshot(3, 2 * DAY, mockFolders[2].live, 'manual', 'before the rebrand');
  addMockSnapshot(4, 3 * DAY, mockFolders[3].live);
  for (const s of mockSnapshots) for (const t of s.files.values()) mockHash(t);
  if (opts.onboard) mockFolders.length = 0;

  const num = (v: unknown) => Number(v);
  const str = (v: unknown) => String(v);

  const mockHandlers: Record<string, Handler> = {
    list_folders: () => mockFolders.map(mockFolderRecord),
    get_onboarded: () => mockOnboarded,
    set_onboarded: (a) => {
      mockOnboarded = Boolean(a.done);
      return null;
    },
    suggested_folders: () => ['/Users/you/Documents', '/Users/you/Desktop', '/Users/you/Developer'],
    inspect_folder: (a): InspectResult => {
      const path = str(a.path);
      const name = path.slice(path.lastIndexOf('/') + 1);
      if (mockFolders.some((f) => f.path === path)) {
        return { path, name, ok: false, reason: `\u201c${name}\u201d is already protected.`, files: 0, bytes: 0, capped: false };
      }
      if (path.endsWith('Documents')) {
        return { path, name, ok: true, reason: null, files: 50_000, bytes: 9_000_000_000, capped: true };
      }
      return { path, name, ok: true, reason: null, files: 1_240, bytes: 380_000_000, capped: false };
    },
    add_folder: (a) => {
      const f: MockFolder = {
        id: mockNextId++,
        path: str(a.path),
        label: null,
        mode: typeof a.mode === 'string' ? a.mode : 'continuous',
        paused: false,
        createdAt: mockNow,
        live: new Map([['readme.md', '# New folder\n']]),
      };
      mockFolders.push(f);
      takeMockSnapshot(f.id, 'manual', null);
      return mockFolderRecord(f);
    },
    remove_folder: (a) => {
      const i = mockFolders.findIndex((f) => f.id === num(a.id));
      if (i >= 0) mockFolders.splice(i, 1);
      return null;
    },
    set_folder_mode: (a) => {
      const f = folderById(num(a.id));
      f.mode = str(a.mode);
      return mockFolderRecord(f);
    },
    set_folder_paused: (a) => {
      const f = folderById(num(a.id));
      f.paused = Boolean(a.paused);
      return mockFolderRecord(f);
    },
    snapshot_now: (a) => {
      const s = takeMockSnapshot(num(a.folderId), 'manual', typeof a.label === 'string' ? a.label : null);
      return { ...s, files: Object.fromEntries(s.files) };
    },
    list_snapshots: (a) => snapshotRecords(num(a.folderId)),
    set_pinned: (a) => {
      snapshotOrFail(num(a.snapshotId)).pinned = Boolean(a.pinned);
      return null;
    },
    diff_snapshots: (a) => mockDiff(snapshotOrFail(num(a.older)), snapshotOrFail(num(a.newer))),
    list_files: (a) => fileSummaries(num(a.folderId)),
    file_history: (a) => fileVersions(num(a.folderId), str(a.path)),
    restore_file_replace: (a): RestoreOutcome => {
      const s = snapshotOrFail(num(a.snapshotId));
      const f = folderById(s.folderId);
      const path = str(a.path);
      takeMockSnapshot(f.id, 'pre-restore', null);
      const text = s.files.get(path);
      if (text === undefined) f.live.delete(path);
      else f.live.set(path, text);
      takeMockSnapshot(f.id, 'rewind', path);
      return { path: `${f.path}/${path}`, overwritten: false, failed: [] };
    },
    restore_folder: (a): RestoreOutcome => {
      const s = snapshotOrFail(num(a.snapshotId));
      const f = folderById(s.folderId);
      return { path: `${f.path} (Morrowen copy)`, overwritten: false, failed: [] };
    },
    rewind_folder: (a): RewindOutcome => {
      const s = snapshotOrFail(num(a.snapshotId));
      const f = folderById(s.folderId);
      const pre = takeMockSnapshot(f.id, 'pre-restore', null);
      f.live = new Map(s.files);
      takeMockSnapshot(f.id, 'rewind', null);
      return { preId: pre.id, failed: [] };
    },
    get_thumbnail: () => null,
    get_text: (a) => mockBlobs.get(str(a.hash)) ?? null,
    get_settings: (): Settings => ({ ...mockSettings, exclusions: [...mockSettings.exclusions] }),
    set_settings: (a) => {
      Object.assign(mockSettings, a.settings as Partial<Settings>);
      return mockSettings;
    },
    prune_now: () => ({ snapshotsRemoved: 0, blobsRemoved: 0 }),
    storage_usage: (): StorageUsage => ({
      blobsBytes: 48213,
      snapshotCount: mockSnapshots.length,
      folderCount: mockFolders.length,
    }),
  };

  async function callMock(cmd: string, args: Args = {}): Promise<unknown> {
    const handler = mockHandlers[cmd];
    if (!handler) throw new Error(`mock: no handler for ${cmd}`);
    await sleep(cmd === 'add_folder' ? 1500 : 30);
    const result = handler(args);
    return JSON.parse(JSON.stringify(result ?? null));
  }

  return {
    mockNow,
    mockBlobs,
    mockFolders,
    mockSnapshots,
    mockSettings,
    mockHandlers,
    mockHash,
    mockSnapshotsOf,
    mockSnapshotById,
    mockFolderRecord,
    mockDiff,
    takeMockSnapshot,
    callMock,
    isOnboarded: () => mockOnboarded,
  };
}

export type MockBackend = ReturnType<typeof createMockBackend>;
