// The home screen's flows that live in App: adding a folder, pausing from a
// card and forgetting a folder. App builds them once over its own state
// through `HomeFlowsHost`.
import { api, chooseFolder, errorText, insideShell } from '../backend';
import { folderName, formatCount, formatSize, isBigFolder } from '../format';
import type { BusyInfo, ConfirmOptions, Folder, InspectResult, ToastOptions } from '../types';

/** What the flows need from App. Getters read App's current state. */
export interface HomeFlowsHost {
  getFolders: () => Folder[];
  getOpenFolderId: () => number | null;
  reloadFolders: () => Promise<Folder[]>;
  setOpenFolderId: (id: number | null) => void;
  setBusy: (b: BusyInfo | null) => void;
  confirm: (o: ConfirmOptions) => void;
  showToast: (t: ToastOptions) => void;
}

export interface HomeFlows {
  chooseFolderToAdd: () => Promise<void>;
  addFolderAt: (path: string) => Promise<void>;
  togglePausedFromList: (f: Folder) => Promise<void>;
  confirmStopProtecting: (f: Folder) => Promise<void>;
}

/** "{count} files · {size}", with "More than " first for a capped count. */
export function inspectLine(r: InspectResult): string {
  return `${r.capped ? 'More than ' : ''}${formatCount(r.files)} files · ${formatSize(r.bytes)}`;
}

/** The question asked before adding a big folder. */
export function bigFolderQuestion(r: InspectResult, onYes: () => Promise<void>): ConfirmOptions {
  return {
    title: `${r.name} is a big folder`,
    body: `${r.capped ? 'More than ' : ''}${formatCount(r.files)} files, ${formatSize(r.bytes)}. The first look may take a few minutes and needs about that much free space. Later moments only store what changed.`,
    cta: 'Protect it anyway',
    danger: false,
    onYes,
  };
}

export function makeHomeFlows(host: HomeFlowsHost): HomeFlows {
  async function addRoutine(r: InspectResult) {
    host.setBusy({ title: `Taking a first look at ${r.name}…`, sub: inspectLine(r) });
    try {
      const f = await api.addFolder(r.path, null, 'continuous');
      await host.reloadFolders();
      host.setOpenFolderId(f.id);
      host.showToast({ msg: `${folderName(f)} is protected`, sub: 'Moments are saved a few seconds after you stop editing.' });
    } catch (e) {
      host.showToast({ msg: 'Couldn’t add that folder', sub: errorText(e) });
    } finally {
      host.setBusy(null);
    }
  }

  async function addFolderAt(path: string) {
    let r: InspectResult;
    try {
      r = await api.inspectFolder(path);
    } catch {
      return; // a failed check shows nothing on the home screen
    }
    if (!r.ok) {
      host.showToast(r.reason !== null ? { msg: `Can’t protect ${r.name}`, sub: r.reason } : { msg: `Can’t protect ${r.name}` });
      return;
    }
    if (isBigFolder(r)) {
      host.confirm(bigFolderQuestion(r, () => addRoutine(r)));
      return;
    }
    await addRoutine(r);
  }

  async function chooseFolderToAdd() {
    let path: string | null;
    if (insideShell) {
      try {
        path = await chooseFolder();
      } catch {
        return;
      }
    } else {
      path = `/Users/you/Projects/New Folder ${host.getFolders().length + 1}`;
    }
    if (typeof path === 'string') await addFolderAt(path);
  }

  async function togglePausedFromList(f: Folder) {
    try {
      await api.setFolderPaused(f.id, !f.paused);
      await host.reloadFolders();
    } catch {
      return;
    }
    const name = folderName(f);
    host.showToast(
      f.paused ? { msg: `Recording ${name} again` } : { msg: `Paused ${name}`, sub: 'Its history is kept. Resume any time.' },
    );
  }

  async function confirmStopProtecting(f: Folder) {
    const name = folderName(f);
    host.confirm({
      title: `Stop protecting ${name}?`,
      body: 'Morrowen will forget this folder’s history and free the space it used. Your actual files are not touched.',
      cta: 'Stop and forget history',
      danger: true,
      onYes: async () => {
        try {
          await api.removeFolder(f.id);
        } catch {
          return;
        }
        if (host.getOpenFolderId() === f.id) host.setOpenFolderId(null);
        try {
          await host.reloadFolders();
        } catch {
          // The poll will bring the list up to date.
        }
        host.showToast({ msg: `${name} is no longer protected` });
      },
    });
  }

  return { chooseFolderToAdd, addFolderAt, togglePausedFromList, confirmStopProtecting };
}
