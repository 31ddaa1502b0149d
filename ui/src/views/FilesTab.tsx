// The Files tab: every file the folder's moments know, the versions of the
// selected one, and a preview of the selected version.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { api } from '../backend';
import { baseName, clockTime, dayLabel, dirName, formatSize, plural, relativeTime, signedSize } from '../format';
import { FileIcon, SearchIcon, StarIcon, SwapIcon, UndoIcon } from '../icons';
import type { FileSummary, FileVersion, Folder } from '../types';
import { filterFiles, initialVersion, keepSelectedPath, noFilesText, versionButtons } from './fileRules';
import { FilePreview } from './FilePreview';
import { groupByDay } from './moments';
import { VirtualRows } from './VirtualRows';
import './views.css';

export interface FilesTabProps {
  folder: Folder;
  refreshKey: number;
  initialPath: string | null;
  onRestore: (v: FileVersion, path: string, newest: FileVersion | null) => void;
  onTogglePin: (snapshotId: number, pinned: boolean) => void;
}

type VersionItem = { kind: 'band'; key: number; count: number } | { kind: 'ver'; v: FileVersion };

const FILE_ESTIMATES = { file: 58 };
const VERSION_ESTIMATES = { band: 36, ver: 57 };
const fileKind = () => 'file';

export function FilesTab({ folder, refreshKey, initialPath, onRestore, onTogglePin }: FilesTabProps) {
  const [files, setFiles] = useState<FileSummary[]>([]);
  const [search, setSearch] = useState('');
  const [selectedPath, setSelectedPath] = useState<string | null>(initialPath);
  const [versions, setVersions] = useState<FileVersion[]>([]);
  const [selVersion, setSelVersion] = useState<number | null>(null);
  const [cmpVersion, setCmpVersion] = useState<number | null>(null);
  const folderId = folder.id;

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The file list, on open and on every refresh; the selection is kept when
  // the file is still there.
  useEffect(() => {
    api.listFiles(folderId).then(
      (list) => {
        if (!alive.current) return;
        setFiles(list);
        setSelectedPath((p) => keepSelectedPath(p, list));
      },
      () => {},
    );
  }, [folderId, refreshKey]);

  // A file named from outside (the timeline's change list) becomes the selection.
  useEffect(() => {
    if (initialPath) setSelectedPath(initialPath);
  }, [initialPath]);

  // The versions of the selected file. Every reload ends comparing and goes
  // back to the newest version with content. An answer for a file that is no
  // longer the selected one is not shown under its name.
  const currentPath = useRef(selectedPath);
  currentPath.current = selectedPath;
  useEffect(() => {
    setCmpVersion(null);
    if (selectedPath === null) {
      setVersions([]);
      setSelVersion(null);
      return;
    }
    api.fileHistory(folderId, selectedPath).then(
      (list) => {
        if (!alive.current || currentPath.current !== selectedPath) return;
        setVersions(list);
        setSelVersion(initialVersion(list));
      },
      () => {},
    );
  }, [folderId, selectedPath, refreshKey]);

  const deferredSearch = useDeferredValue(search);
  const lowered = useMemo(() => files.map((f) => f.path.toLowerCase()), [files]);
  const filtered = useMemo(() => filterFiles(files, lowered, deferredSearch), [files, lowered, deferredSearch]);
  const byPath = useMemo(() => new Map(files.map((f) => [f.path, f])), [files]);
  const summary = selectedPath !== null ? byPath.get(selectedPath) : undefined;

  const sel = versions.find((v) => v.snapshotId === selVersion) ?? null;
  const cmp = versions.find((v) => v.snapshotId === cmpVersion) ?? null;

  const versionItems = useMemo(() => {
    const out: VersionItem[] = [];
    for (const band of groupByDay(versions, (v) => v.takenAt)) {
      out.push({ kind: 'band', key: band.key, count: band.items.length });
      for (const v of band.items) out.push({ kind: 'ver', v });
    }
    return out;
  }, [versions]);
  const versionKind = useCallback((i: number) => versionItems[i].kind, [versionItems]);

  const selectVersion = (id: number) => {
    setSelVersion(id);
    if (id === cmpVersion) setCmpVersion(null);
  };

  const renderFile = (i: number) => {
    const f = filtered[i];
    const dir = dirName(f.path);
    return (
      <div
        className={`file-row${f.path === selectedPath ? ' selected' : ''}`}
        key={f.path}
        data-vkind="file"
        data-path={f.path}
        onClick={() => setSelectedPath(f.path)}
      >
        <FileIcon />
        <div className="info">
          <div className="n">{baseName(f.path)}</div>
          <div className="m">
            {dir ? `${dir}/ · ` : ''}
            {plural(f.versions, 'version')} · {relativeTime(f.lastChangedAt)}
          </div>
        </div>
        {f.deleted && <span className="pill danger">Deleted</span>}
      </div>
    );
  };

  const stop = (e: MouseEvent) => e.stopPropagation();

  const renderVersion = (i: number) => {
    const it = versionItems[i];
    if (it.kind === 'band') {
      const day = dayLabel(it.key);
      return (
        <div className="band plain" key={`b${it.key}`} data-vkind="band">
          <span className="eyebrow" title={day}>
            {day}
          </span>
          <span className="count">{plural(it.count, 'version')}</span>
        </div>
      );
    }
    const v = it.v;
    const b = versionButtons(v, versions, summary, selVersion);
    const isCmp = v.snapshotId === cmpVersion;
    const cls = ['ver-row'];
    if (v.snapshotId === selVersion) cls.push('selected');
    if (isCmp) cls.push('compare');
    const ago = relativeTime(v.takenAt);
    const delta = v.hash !== null && v.delta !== 0 ? signedSize(v.delta) : '';
    return (
      <div className={cls.join(' ')} key={v.snapshotId} data-vkind="ver" data-snapshot-id={v.snapshotId} onClick={() => selectVersion(v.snapshotId)}>
        <div className="info">
          <div className="t">
            {v.hash !== null ? ago : `Deleted ${ago}`}
            {b.now && <span className="pill accent">Now</span>}
          </div>
          <div className="s">
            {clockTime(v.takenAt)}
            {v.hash !== null && ` · ${formatSize(v.size)}`}
            {delta && (
              <>
                {' · '}
                <span className={v.delta > 0 ? 'd-up' : 'd-down'}>{delta}</span>
              </>
            )}
            {v.app && ` · ${v.app}`}
          </div>
        </div>
        <div className="acts" onClick={stop}>
          {b.compare && (
            <button
              type="button"
              className={`icon-btn sm${isCmp ? ' on-amber' : ''}`}
              title={isCmp ? 'Stop comparing' : 'Compare with the selected version'}
              onClick={() => setCmpVersion(isCmp ? null : v.snapshotId)}
            >
              <SwapIcon size={15} />
            </button>
          )}
          <button
            type="button"
            className={`icon-btn sm${v.pinned ? ' on-amber' : ''}`}
            title={v.pinned ? 'Kept forever — click to allow cleanup' : 'Keep this moment forever'}
            onClick={() => onTogglePin(v.snapshotId, !v.pinned)}
          >
            <StarIcon size={15} filled={v.pinned} />
          </button>
          {b.putBack && (
            <button
              type="button"
              className="icon-btn sm"
              title={v.hash !== null ? 'Put this version back' : 'Delete it again'}
              onClick={() => {
                if (selectedPath !== null) onRestore(v, selectedPath, versions.length > 0 ? versions[0] : null);
              }}
            >
              <UndoIcon size={15} />
            </button>
          )}
        </div>
      </div>
    );
  };

  const selectedName = selectedPath !== null ? baseName(selectedPath) : '—';

  return (
    <>
      <div className="pane" style={{ flex: '0 0 30%', minWidth: 0 }}>
        <div className="pane-head files-list-head">
          <label className="search">
            <SearchIcon size={15} />
            <input placeholder="Search files" value={search} onChange={(e) => setSearch(e.target.value)} />
          </label>
        </div>
        <div className="pane-body">
          {filtered.length === 0 ? (
            <div className="preview-empty">{noFilesText(deferredSearch)}</div>
          ) : (
            <VirtualRows count={filtered.length} kindOf={fileKind} estimates={FILE_ESTIMATES} render={renderFile} />
          )}
        </div>
      </div>
      <div className="pane" style={{ flex: '0 0 32%', minWidth: 0 }}>
        <div className="pane-head">
          <div className="v-title">
            <div className="v-name" title={selectedName}>
              {selectedName}
            </div>
            <div className="muted" title={plural(versions.length, 'version')}>
              {plural(versions.length, 'version')}
            </div>
          </div>
        </div>
        <div className="pane-body">
          <VirtualRows key={selectedPath ?? ''} count={versionItems.length} kindOf={versionKind} estimates={VERSION_ESTIMATES} render={renderVersion} />
        </div>
      </div>
      <div className="pane" style={{ flex: '1 1 38%', minWidth: 0, background: 'var(--surface-2)' }}>
        <FilePreview path={selectedPath} sel={sel} cmp={cmp} onStopCompare={() => setCmpVersion(null)} />
      </div>
    </>
  );
}
