// The screen of one protected folder: its title bar, the missing-folder bar
// and the Timeline or Files tab, with the folder-level flows.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, DRAG_REGION_ATTR, errorText } from '../backend';
import { baseName, fileNameList, folderName, homePath, plural, relativeTime, whenLabel } from '../format';
import { ChevronLeftIcon, PauseCircleIcon, PlayCircleIcon, SaveMomentIcon, WarningIcon } from '../icons';
import { keyCaps } from '../keys';
import type { ConfirmOptions, FileVersion, Folder, Snapshot, ToastOptions } from '../types';
import { FilesTab } from './FilesTab';
import { TimelineTab } from './TimelineTab';

/** How often the open folder's moments are refreshed. */
export const MOMENTS_POLL_MS = 8000;

const drag = { [DRAG_REGION_ATTR]: '' };

export type FolderTab = 'timeline' | 'files';

export interface FolderViewProps {
  folder: Folder;
  bump: number;
  onBack: () => void;
  onFolderChanged: () => Promise<unknown>;
  onQuickSnapshot: () => void;
  onRemove: () => void;
  confirm: (o: ConfirmOptions) => void;
  toast: (t: ToastOptions) => void;
  initialView?: FolderTab;
  initialMoment?: number | null;
  initialFile?: string | null;
}

export function FolderView({
  folder,
  bump,
  onBack,
  onFolderChanged,
  onQuickSnapshot,
  onRemove,
  confirm,
  toast,
  initialView = 'timeline',
  initialMoment = null,
  initialFile = null,
}: FolderViewProps) {
  const [tab, setTab] = useState<FolderTab>(initialView);
  const [moments, setMoments] = useState<Snapshot[]>([]);
  const [selectedId, setSelectedId] = useState<number | null>(initialMoment);
  const [filePath, setFilePath] = useState<string | null>(initialFile);
  const [refresh, setRefresh] = useState(0);

  const folderId = folder.id;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const store = useCallback((list: Snapshot[]) => {
    if (alive.current) setMoments(list);
  }, []);

  // Open and every bump: load the moments; the Files tab reloads at once.
  useEffect(() => {
    api.listSnapshots(folderId).then(store, () => {});
    setRefresh((r) => r + 1);
  }, [folderId, bump, store]);

  // Keep the list fresh while the view is shown.
  useEffect(() => {
    const t = setInterval(() => {
      api.listSnapshots(folderId).then(store, () => {});
    }, MOMENTS_POLL_MS);
    return () => clearInterval(t);
  }, [folderId, store]);

  const folderChanged = useCallback(() => {
    onFolderChanged().catch(() => {});
  }, [onFolderChanged]);

  const reloadMoments = useCallback(async () => {
    const list = await api.listSnapshots(folderId);
    store(list);
    setRefresh((r) => r + 1);
    folderChanged();
  }, [folderId, store, folderChanged]);

  const confirmGoBack = (s: Snapshot) => {
    const when = whenLabel(s.takenAt);
    confirm({
      title: `Go back to ${when}?`,
      body: 'The folder will look exactly like it did then. Morrowen saves how it looks right now first, so you can always come back.',
      cta: 'Go back',
      danger: false,
      onYes: async () => {
        let preId: number;
        let failed: string[];
        try {
          const out = await api.rewindFolder(s.id);
          preId = out.preId;
          failed = out.failed;
          await reloadMoments();
          if (alive.current) setSelectedId(null);
        } catch (e) {
          toast({ msg: 'Couldn’t go back', sub: errorText(e) });
          return;
        }
        const undo = async () => {
          try {
            const back = await api.rewindFolder(preId);
            await reloadMoments();
            toast(
              back.failed.length === 0
                ? { msg: 'Undone — the folder is back to how it was.' }
                : { msg: `Undone, except ${plural(back.failed.length, 'file')}`, sub: fileNameList(back.failed) },
            );
          } catch {
            // The toast is gone by now; nothing to report to.
          }
        };
        toast(
          failed.length === 0
            ? {
                msg: `Your folder is back at ${when}.`,
                sub: 'Not the one? Undo, or pick another moment.',
                sticky: true,
                action: { label: 'Undo', run: undo },
              }
            : {
                msg: `Mostly back at ${when} — ${plural(failed.length, 'file')} couldn’t be put back.`,
                sub: `${fileNameList(failed)} may be open or locked. Close it and go back again, or Undo.`,
                sticky: true,
                action: { label: 'Undo', run: undo },
              },
        );
      },
    });
  };

  const saveCopy = async (s: Snapshot) => {
    try {
      const out = await api.restoreFolder(s.id);
      const where = homePath(out.path);
      toast(
        out.failed.length === 0
          ? { msg: 'Saved a copy of the folder', sub: `${where} — your files weren’t touched.` }
          : {
              msg: `Saved a copy, missing ${plural(out.failed.length, 'file')}`,
              sub: `${where} — couldn’t write ${fileNameList(out.failed)}.`,
              sticky: true,
            },
      );
    } catch (e) {
      toast({ msg: 'Couldn’t save a copy', sub: errorText(e) });
    }
  };

  const togglePin = async (snapshotId: number, pinned: boolean) => {
    try {
      await api.setPinned(snapshotId, pinned);
      await reloadMoments();
    } catch {
      // Nothing is shown; the star keeps its state until the next load.
    }
  };

  const confirmPutBack = (v: FileVersion, path: string, newest: FileVersion | null) => {
    const name = baseName(path);
    const ago = relativeTime(v.takenAt);
    const hasContent = v.hash !== null;
    confirm({
      title: hasContent ? `Put back ${name} from ${ago}?` : `Delete ${name} again?`,
      body: 'The version you have now stays in the history, so you can switch back any time.',
      cta: hasContent ? 'Put it back' : 'Delete it',
      danger: false,
      onYes: async () => {
        try {
          await api.restoreFileReplace(v.snapshotId, path);
          await reloadMoments();
        } catch (e) {
          toast({ msg: 'Couldn’t put the file back', sub: errorText(e) });
          return;
        }
        const msg = hasContent ? `${name} is back to ${ago}.` : `${name} deleted.`;
        toast(
          newest
            ? {
                msg,
                action: {
                  label: 'Undo',
                  run: async () => {
                    try {
                      await api.restoreFileReplace(newest.snapshotId, path);
                      await reloadMoments();
                    } catch {
                      // The toast has closed; nothing is shown.
                    }
                  },
                },
              }
            : { msg },
        );
      },
    });
  };

  const togglePaused = async () => {
    try {
      await api.setFolderPaused(folder.id, !folder.paused);
    } catch {
      return;
    }
    folderChanged();
  };

  const changeMode = async (mode: string) => {
    try {
      await api.setFolderMode(folder.id, mode);
    } catch {
      return;
    }
    folderChanged();
  };

  const openFile = (path: string) => {
    setFilePath(path);
    setTab('files');
  };

  return (
    <>
      <div className="titlebar" {...drag}>
        <button type="button" className="back-btn" onClick={onBack}>
          <ChevronLeftIcon />
          Folders
        </button>
        <div className="title-stack" {...drag}>
          <div className="t" {...drag}>
            {folderName(folder)}
          </div>
          <div className="s" {...drag}>
            {homePath(folder.path)}
          </div>
        </div>
        <div className="spacer" {...drag} />
        {folder.paused ? (
          <span className="pill">Paused</span>
        ) : (
          <select
            className="mode-select"
            title="When Morrowen saves moments"
            value={folder.mode}
            onChange={(e) => void changeMode(e.target.value)}
          >
            <option value="continuous">Saves automatically</option>
            <option value="manual">Only when I ask</option>
          </select>
        )}
        {folder.paused ? (
          <button type="button" className="icon-btn" title="Resume recording" onClick={() => void togglePaused()}>
            <PlayCircleIcon />
          </button>
        ) : (
          <button type="button" className="icon-btn" title="Pause recording" onClick={() => void togglePaused()}>
            <PauseCircleIcon />
          </button>
        )}
        <button
          type="button"
          className="icon-btn"
          title={`Save a moment now (${keyCaps.saveMoment})`}
          disabled={folder.paused || !folder.exists}
          onClick={onQuickSnapshot}
        >
          <SaveMomentIcon />
        </button>
        <div className="segmented">
          <button type="button" className={tab === 'timeline' ? 'active' : undefined} onClick={() => setTab('timeline')}>
            Timeline
          </button>
          <button type="button" className={tab === 'files' ? 'active' : undefined} onClick={() => setTab('files')}>
            Files
          </button>
        </div>
      </div>
      {!folder.exists && (
        <div className="missing-bar">
          <WarningIcon />
          <span>
            <b>Morrowen can’t find this folder.</b> If it moved, put it back at {homePath(folder.path)} (or plug its drive
            back in) and recording resumes. Its history is still here, and you can still save copies of past moments.
          </span>
          <button type="button" className="btn" onClick={onRemove}>
            Forget it
          </button>
        </div>
      )}
      <div className="card window">
        {tab === 'timeline' ? (
          <TimelineTab
            folder={folder}
            snapshots={moments}
            selectedId={selectedId}
            onSelect={setSelectedId}
            onGoBack={confirmGoBack}
            onSaveCopy={(s) => void saveCopy(s)}
            onTogglePin={(s) => void togglePin(s.id, !s.pinned)}
            onOpenFile={openFile}
          />
        ) : (
          <FilesTab
            folder={folder}
            refreshKey={refresh}
            initialPath={filePath}
            onRestore={confirmPutBack}
            onTogglePin={(id, pinned) => void togglePin(id, pinned)}
          />
        )}
      </div>
    </>
  );
}
