// The page's one road to the core. Inside the desktop shell every command
// goes over the shell's bridge; in a plain browser it goes to the in-memory
// demo backend (mock.ts). See README.md for the bridge contract.
import { createMockBackend, type MockBackend } from './mock';
import type {
  FileSummary,
  FileVersion,
  Folder,
  InspectResult,
  PruneOutcome,
  RestoreOutcome,
  RewindOutcome,
  Settings,
  Snapshot,
  SnapshotDiff,
  StorageUsage,
} from './types';

export type Unlisten = () => void;

/** The object the shell puts on `window` before the page's script runs. */
export interface MorrowenBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __MORROWEN_BRIDGE__?: MorrowenBridge;
  }
}

const bridge: MorrowenBridge | undefined =
  typeof window !== 'undefined' ? window.__MORROWEN_BRIDGE__ : undefined;

/** Decided once, when the script loads. */
export const insideShell: boolean = bridge !== undefined;

/** Query parameters of the page's address; always empty inside the shell. */
export const previewParams: URLSearchParams =
  !insideShell && typeof location !== 'undefined' ? new URLSearchParams(location.search) : new URLSearchParams();

const mock: MockBackend | null = insideShell ? null : createMockBackend({ onboard: previewParams.get('onboard') === '1' });

/** The text of a failed call, as the views show it. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/**
 * Runs one command and answers its parsed JSON result. A failed command
 * rejects with the error text (a string), inside the shell and in the
 * browser preview alike.
 */
export async function callBackend<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    if (bridge) return (await bridge.invoke(cmd, args ?? {})) as T;
    return (await mock!.callMock(cmd, args ?? {})) as T;
  } catch (e) {
    throw errorText(e);
  }
}

export const api = {
  listFolders: () => callBackend<Folder[]>('list_folders'),
  inspectFolder: (path: string) => callBackend<InspectResult>('inspect_folder', { path }),
  suggestedFolders: () => callBackend<string[]>('suggested_folders'),
  getOnboarded: () => callBackend<boolean>('get_onboarded'),
  setOnboarded: (done: boolean) => callBackend<null>('set_onboarded', { done }),
  addFolder: (path: string, label: string | null, mode: string | null) =>
    callBackend<Folder>('add_folder', { path, label, mode }),
  removeFolder: (id: number) => callBackend<null>('remove_folder', { id }),
  setFolderMode: (id: number, mode: string) => callBackend<Folder>('set_folder_mode', { id, mode }),
  setFolderPaused: (id: number, paused: boolean) => callBackend<Folder>('set_folder_paused', { id, paused }),
  snapshotNow: (folderId: number, label: string | null) => callBackend<Snapshot>('snapshot_now', { folderId, label }),
  listSnapshots: (folderId: number) => callBackend<Snapshot[]>('list_snapshots', { folderId }),
  setPinned: (snapshotId: number, pinned: boolean) => callBackend<null>('set_pinned', { snapshotId, pinned }),
  diffSnapshots: (older: number, newer: number) => callBackend<SnapshotDiff>('diff_snapshots', { older, newer }),
  listFiles: (folderId: number) => callBackend<FileSummary[]>('list_files', { folderId }),
  fileHistory: (folderId: number, path: string) => callBackend<FileVersion[]>('file_history', { folderId, path }),
  restoreFileReplace: (snapshotId: number, path: string) =>
    callBackend<RestoreOutcome>('restore_file_replace', { snapshotId, path }),
  restoreFolder: (snapshotId: number) => callBackend<RestoreOutcome>('restore_folder', { snapshotId }),
  rewindFolder: (snapshotId: number) => callBackend<RewindOutcome>('rewind_folder', { snapshotId }),
  getThumbnail: (hash: string) => callBackend<string | null>('get_thumbnail', { hash }),
  getText: (hash: string) => callBackend<string | null>('get_text', { hash }),
  getSettings: () => callBackend<Settings>('get_settings'),
  setSettings: (settings: Settings) => callBackend<null>('set_settings', { settings }),
  pruneNow: () => callBackend<PruneOutcome>('prune_now'),
  storageUsage: () => callBackend<StorageUsage>('storage_usage'),
};

// Outside the shell the login item is a page variable.
let previewLoginItem = false;

export const loginItemApi = {
  async isEnabled(): Promise<boolean> {
    if (insideShell) return Boolean(await callBackend<boolean>('plugin:autostart|is_enabled'));
    return previewLoginItem;
  },
  async set(on: boolean): Promise<void> {
    if (insideShell) {
      await callBackend(on ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
      return;
    }
    previewLoginItem = on;
  },
};

export const CHOOSE_FOLDER_TITLE = 'Choose a folder for Morrowen to protect';

/**
 * Opens the shell's folder chooser. Answers the chosen absolute path, or
 * null when the user cancelled. Outside the shell it answers null; the
 * callers use their own made-up paths there.
 */
export async function chooseFolder(): Promise<string | null> {
  if (!insideShell) return null;
  const answer = await callBackend<unknown>('plugin:dialog|open_folder', { title: CHOOSE_FOLDER_TITLE });
  return typeof answer === 'string' ? answer : null;
}

/** Subscribes to a core event (inside the shell only). */
export function listenEvent(name: string, handler: () => void): Promise<Unlisten> {
  if (!bridge) return Promise.resolve(() => {});
  return bridge.listen(name, () => handler());
}

/** Name of the attribute that marks an element as a window drag region. */
export const DRAG_REGION_ATTR = 'data-drag-region';

/** Spread onto an element to make it (and its non-interactive children) a drag region. */
export const dragRegion = { [DRAG_REGION_ATTR]: '' } as const;

/**
 * Inside the shell, a primary-button press inside an element that carries
 * the drag-region attribute starts moving the window, unless it lands on a
 * control (button, input, link …) first. Installed once by main.tsx.
 */
export function installDragRegions(): void {
  if (!insideShell) return;
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!(target instanceof Element)) return;
    const hit = target.closest(`button, input, select, textarea, a, label, [role="button"], [${DRAG_REGION_ATTR}]`);
    if (!hit || !hit.hasAttribute(DRAG_REGION_ATTR)) return;
    e.preventDefault();
    callBackend('plugin:window|start_dragging').catch(() => {});
  });
}
