// The root component: folder list state, first load, polling, the core's
// two events, the choice between onboarding, a folder and the home screen,
// and the dialogs, busy overlay and toast that lie over them.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api, errorText, insideShell, listenEvent, previewParams, type Unlisten } from './backend';
import { BusyOverlay } from './dialogs/BusyOverlay';
import { ConfirmDialog } from './dialogs/ConfirmDialog';
import { HelpDialog } from './dialogs/HelpDialog';
import { usePageCovered } from './dialogs/layers';
import { QuickSaveDialog } from './dialogs/QuickSaveDialog';
import { SettingsDialog } from './dialogs/SettingsDialog';
import { Toast } from './dialogs/Toast';
import { folderName } from './format';
import { isMac } from './keys';
import type { BusyInfo, ConfirmOptions, Folder, QuickSaveRequest, ToastOptions } from './types';
import { FolderList } from './views/FolderList';
import { FolderView } from './views/FolderView';
import { makeHomeFlows } from './views/homeFlows';
import { Onboarding } from './views/Onboarding';

/** How often the folder list is reloaded. */
export const FOLDER_POLL_MS = 20_000;

function initialOpenFolderId(): number | null {
  const v = previewParams.get('folder');
  return v !== null && v !== '' ? Number(v) : null;
}

const initialView = previewParams.get('view') === 'files' ? 'files' : 'timeline';
const initialMoment = (() => {
  const v = previewParams.get('moment');
  return v !== null && v !== '' ? Number(v) : null;
})();
const initialFile = previewParams.get('file');

export default function App() {
  const [folders, setFolders] = useState<Folder[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [showOnboarding, setShowOnboarding] = useState(false);
  const [openFolderId, setOpenFolderId] = useState<number | null>(initialOpenFolderId);
  const [quickSave, setQuickSave] = useState<QuickSaveRequest | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [busy, setBusy] = useState<BusyInfo | null>(null);
  const [pendingConfirm, setPendingConfirm] = useState<ConfirmOptions | null>(null);
  const [toast, setToast] = useState<ToastOptions | null>(null);
  const [toastSeq, setToastSeq] = useState(0);
  const [bump, setBump] = useState(0);
  const pageCovered = usePageCovered();

  // Current values for flows that outlive the render that started them.
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const openFolderIdRef = useRef(openFolderId);
  openFolderIdRef.current = openFolderId;
  const loadedRef = useRef(loaded);
  loadedRef.current = loaded;

  const reloadFolders = useCallback(async () => {
    const list = await api.listFolders();
    foldersRef.current = list;
    setFolders(list);
    return list;
  }, []);

  const showToast = useCallback((t: ToastOptions) => {
    setToast(t);
    setToastSeq((n) => n + 1);
  }, []);
  const closeToast = useCallback(() => setToast(null), []);
  const confirm = useCallback((o: ConfirmOptions) => setPendingConfirm(o), []);

  const homeFlows = useMemo(
    () =>
      makeHomeFlows({
        getFolders: () => foldersRef.current,
        getOpenFolderId: () => openFolderIdRef.current,
        reloadFolders,
        setOpenFolderId,
        setBusy,
        confirm,
        showToast,
      }),
    [reloadFolders, confirm, showToast],
  );

  // First load. When it fails the page says so and offers a retry; the
  // folder poll also retries it until it succeeds.
  const loadingRef = useRef(false);
  const firstLoad = useCallback(async () => {
    if (loadingRef.current || loadedRef.current) return;
    loadingRef.current = true;
    try {
      const [list, onboarded] = await Promise.all([reloadFolders(), api.getOnboarded()]);
      if (!onboarded && list.length > 0) await api.setOnboarded(true);
      setShowOnboarding(!onboarded && list.length === 0);
      loadedRef.current = true;
      setLoaded(true);
      setLoadError(null);
    } catch (e) {
      setLoadError(errorText(e));
    } finally {
      loadingRef.current = false;
    }
  }, [reloadFolders]);

  useEffect(() => {
    void firstLoad();
    const id = setInterval(() => {
      if (!loadedRef.current) {
        void firstLoad();
        return;
      }
      reloadFolders().catch(() => {});
    }, FOLDER_POLL_MS);
    return () => clearInterval(id);
  }, [firstLoad, reloadFolders]);

  // The core's events (inside the shell only).
  useEffect(() => {
    if (!insideShell) return;
    let gone = false;
    const unlistens: Unlisten[] = [];
    const keep = (p: Promise<Unlisten>) =>
      p
        .then((un) => {
          if (gone) un();
          else unlistens.push(un);
        })
        .catch(() => {});
    keep(listenEvent('quick-snapshot', () => setQuickSave({ folderId: null })));
    keep(
      listenEvent('moments-changed', () => {
        reloadFolders().catch(() => {});
        setBump((n) => n + 1);
      }),
    );
    return () => {
      gone = true;
      for (const un of unlistens.splice(0)) un();
    };
  }, [reloadFolders]);

  // In a plain browser, Command-Shift-M stands in for the global shortcut;
  // off a Mac, so does Ctrl+Shift+M, the keys the app grabs there.
  useEffect(() => {
    if (insideShell) return;
    const onKey = (e: KeyboardEvent) => {
      const command = e.metaKey || (!isMac && e.ctrlKey);
      if (command && e.shiftKey && e.key.toLowerCase() === 'm') {
        e.preventDefault();
        setQuickSave({ folderId: openFolderIdRef.current });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const saveQuickMoment = useCallback(
    async (folderId: number, name: string | null) => {
      setQuickSave(null);
      const before = foldersRef.current.find((f) => f.id === folderId);
      try {
        await api.snapshotNow(folderId, name);
        await reloadFolders();
        setBump((n) => n + 1);
      } catch (e) {
        showToast({ msg: 'Couldn’t save a moment', sub: errorText(e) });
        return;
      }
      const msg = name !== null ? `Saved “${name}”` : 'Moment saved';
      showToast(before ? { msg, sub: folderName(before) } : { msg });
    },
    [reloadFolders, showToast],
  );

  const finishOnboarding = useCallback(
    async (folder: Folder | null) => {
      await reloadFolders().catch(() => {});
      setShowOnboarding(false);
      if (folder) setOpenFolderId(folder.id);
    },
    [reloadFolders],
  );

  if (!loaded) {
    return (
      <div className="shell">
        {loadError !== null ? (
          <div className="load-failed" role="alert">
            <b>Morrowen couldn’t load your folders</b>
            <p className="selectable">{loadError}</p>
            <button className="btn primary" onClick={() => void firstLoad()}>
              Try again
            </button>
          </div>
        ) : null}
      </div>
    );
  }

  if (showOnboarding) {
    return (
      <div className="shell">
        <Onboarding onDone={(f) => void finishOnboarding(f)} />
      </div>
    );
  }

  const openFolder = openFolderId !== null ? folders.find((f) => f.id === openFolderId) : undefined;

  return (
    <div className="shell">
      {/* Under a dialog or the busy overlay the page takes no keys or clicks. */}
      <div className="page-layer" inert={pageCovered}>
        {openFolder ? (
          <FolderView
            key={openFolder.id}
            folder={openFolder}
            bump={bump}
            onBack={() => {
              setOpenFolderId(null);
              reloadFolders().catch(() => {});
            }}
            onFolderChanged={reloadFolders}
            onQuickSnapshot={() => setQuickSave({ folderId: openFolder.id })}
            onRemove={() => void homeFlows.confirmStopProtecting(openFolder)}
            confirm={confirm}
            toast={showToast}
            initialView={initialView}
            initialMoment={initialMoment}
            initialFile={initialFile}
          />
        ) : (
          <FolderList
            folders={folders}
            onOpen={(id) => setOpenFolderId(id)}
            onAdd={() => void homeFlows.chooseFolderToAdd()}
            onSettings={() => setSettingsOpen(true)}
            onHelp={() => setHelpOpen(true)}
            onSnapshot={(id) => setQuickSave({ folderId: id })}
            onPause={(f) => void homeFlows.togglePausedFromList(f)}
            onRemove={(f) => void homeFlows.confirmStopProtecting(f)}
          />
        )}
      </div>
      {quickSave ? (
        <QuickSaveDialog
          folders={folders}
          folderId={quickSave.folderId ?? openFolderId}
          onClose={() => setQuickSave(null)}
          onTake={(id, name) => void saveQuickMoment(id, name)}
        />
      ) : null}
      {settingsOpen ? (
        <SettingsDialog
          onClose={() => setSettingsOpen(false)}
          onDone={(msg) => showToast({ msg })}
          onReplayTour={() => {
            setSettingsOpen(false);
            setHelpOpen(true);
          }}
        />
      ) : null}
      {helpOpen ? (
        <HelpDialog
          onClose={() => setHelpOpen(false)}
          onAdd={folders.length === 0 ? () => void homeFlows.chooseFolderToAdd() : undefined}
        />
      ) : null}
      {busy ? <BusyOverlay busy={busy} /> : null}
      {pendingConfirm ? <ConfirmDialog opts={pendingConfirm} onClose={() => setPendingConfirm(null)} /> : null}
      {toast ? <Toast key={toastSeq} toast={toast} onClose={closeToast} /> : null}
    </div>
  );
}
