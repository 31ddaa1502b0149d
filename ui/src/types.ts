// JSON shapes of the core's answers and the page's own shared records.

export type FolderMode = 'continuous' | 'manual';
export type SnapshotKind = 'auto' | 'manual' | 'pre-restore' | 'rewind';
export type DiffStatus = 'added' | 'removed' | 'modified' | 'moved';

export interface Folder {
  id: number;
  path: string;
  label: string | null;
  mode: FolderMode | string;
  autoIntervalSecs: number;
  createdAt: number;
  lastSnapshotAt: number | null;
  snapshotCount: number;
  paused: boolean;
  exists: boolean;
}

export interface Snapshot {
  id: number;
  folderId: number;
  takenAt: number;
  label: string | null;
  kind: SnapshotKind | string;
  totalBytes: number;
  fileCount: number;
  pinned: boolean;
  summary: string;
  changed: number;
  bytesDelta: number;
}

export interface DiffEntry {
  status: DiffStatus;
  path: string;
  oldHash: string | null;
  newHash: string | null;
  oldSize: number;
  newSize: number;
  isImage: boolean;
  isText: boolean;
  isPdf: boolean;
  movedFrom: string | null;
}

export interface SnapshotDiff {
  older: number;
  newer: number;
  added: DiffEntry[];
  removed: DiffEntry[];
  modified: DiffEntry[];
  moved: DiffEntry[];
  sizeDelta: number;
}

export interface FileVersion {
  snapshotId: number;
  takenAt: number;
  hash: string | null;
  size: number;
  delta: number;
  app: string | null;
  pinned: boolean;
}

export interface FileSummary {
  path: string;
  versions: number;
  lastChangedAt: number;
  size: number;
  deleted: boolean;
}

export interface RestoreOutcome {
  path: string;
  overwritten: boolean;
  failed: string[];
}

export interface RewindOutcome {
  preId: number;
  failed: string[];
}

export interface InspectResult {
  path: string;
  name: string;
  ok: boolean;
  reason: string | null;
  files: number;
  bytes: number;
  capped: boolean;
}

export interface StorageUsage {
  blobsBytes: number;
  snapshotCount: number;
  folderCount: number;
}

export interface PruneOutcome {
  snapshotsRemoved: number;
  blobsRemoved: number;
}

export interface Settings {
  debounceSecs: number;
  defaultIntervalSecs: number;
  exclusions: string[];
  retentionKeepDays: number;
  retentionDailyDays: number;
}

// Page-side records shared by the views.

export interface ToastAction {
  label: string;
  run: () => Promise<void> | void;
}

export interface ToastOptions {
  msg: string;
  sub?: string;
  sticky?: boolean;
  action?: ToastAction;
}

export interface BusyInfo {
  title: string;
  sub: string;
}

export interface QuickSaveRequest {
  folderId: number | null;
}

export interface ConfirmOptions {
  title: string;
  body: string;
  cta: string;
  danger?: boolean;
  onYes: () => Promise<void> | void;
}

export interface DayGroup<T> {
  key: number;
  items: T[];
}
