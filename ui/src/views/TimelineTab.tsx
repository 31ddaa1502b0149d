// The folder view's timeline: moments by day on the left, on the right what
// going back to the selected one would change, with the go-back bar.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../backend';
import { baseName, clockTime, dayLabel, dirName, folderName, formatSize, plural, whenLabel } from '../format';
import { CheckIcon, CopyIcon, FileIcon, FolderIcon, PencilIcon, SaveMomentIcon, StarIcon, SwapIcon } from '../icons';
import type { Folder, Snapshot, SnapshotDiff } from '../types';
import { changeRows, groupByDay, momentSubtitle, momentTitle } from './moments';
import { VirtualRows } from './VirtualRows';
import './views.css';

export function KindBadge({ s }: { s: Snapshot }) {
  if (s.kind === 'pre-restore' || s.kind === 'rewind') {
    return (
      <span className="kind amber" title="Going back">
        <SwapIcon size={16} />
      </span>
    );
  }
  if (s.kind === 'manual') {
    return (
      <span className="kind accent" title="Saved by you">
        <SaveMomentIcon size={16} />
      </span>
    );
  }
  return (
    <span className="kind" title="Saved automatically">
      <PencilIcon size={14} />
    </span>
  );
}

export interface TimelineTabProps {
  folder: Folder;
  snapshots: Snapshot[];
  selectedId: number | null;
  onSelect: (id: number | null) => void;
  onGoBack: (s: Snapshot) => void;
  onSaveCopy: (s: Snapshot) => void;
  onTogglePin: (s: Snapshot) => void;
  onOpenFile: (path: string) => void;
}

type TimelineItem = { kind: 'band'; key: number; count: number } | { kind: 'row' | 'row-s'; s: Snapshot; title: string; sub: string };

const TIMELINE_ESTIMATES = { band: 36, row: 53, 'row-s': 55 };

const countedText = (s: Snapshot) => `${plural(s.fileCount, 'file')} · ${formatSize(s.totalBytes)}`;

export function TimelineTab({ folder, snapshots, selectedId, onSelect, onGoBack, onSaveCopy, onTogglePin, onOpenFile }: TimelineTabProps) {
  const latest = snapshots.length > 0 ? snapshots[0] : null;
  const selected = selectedId === null ? null : (snapshots.find((s) => s.id === selectedId) ?? null);
  const oldestId = snapshots.length > 0 ? snapshots[snapshots.length - 1].id : null;

  const items = useMemo(() => {
    const out: TimelineItem[] = [];
    for (const band of groupByDay(snapshots, (s) => s.takenAt)) {
      out.push({ kind: 'band', key: band.key, count: band.items.length });
      for (const s of band.items) {
        const oldest = s.id === oldestId;
        const sub = momentSubtitle(s, oldest);
        out.push({ kind: sub ? 'row-s' : 'row', s, title: momentTitle(s, oldest), sub });
      }
    }
    return out;
  }, [snapshots, oldestId]);
  const kindOf = useCallback((i: number) => items[i].kind, [items]);

  const diff = useComparison(selected?.id ?? null, latest?.id ?? null);

  const renderItem = (i: number) => {
    const it = items[i];
    if (it.kind === 'band') {
      const day = dayLabel(it.key);
      return (
        <div className="band" key={`b${it.key}`} data-vkind="band">
          <span title={day}>{day}</span>
          <span className="count">{plural(it.count, 'moment')}</span>
        </div>
      );
    }
    const s = it.s;
    return (
      <div
        className={`tl-row${s.id === selectedId ? ' selected' : ''}`}
        key={s.id}
        data-vkind={it.kind}
        data-moment-id={s.id}
        onClick={() => onSelect(s.id)}
      >
        <span className="dot" />
        <span className="time">{clockTime(s.takenAt)}</span>
        <KindBadge s={s} />
        <div className="what">
          <div className="t">{it.title}</div>
          {it.sub && <div className="s">{it.sub}</div>}
        </div>
        {s.pinned && (
          <span className="star" title="Kept forever">
            <StarIcon filled />
          </span>
        )}
      </div>
    );
  };

  const counted = selected ?? latest;
  const showGoBar = selected !== null && latest !== null && selected.id !== latest.id;

  let body;
  if (!selected) {
    body = (
      <div className="preview-empty">
        <div className="big-ico">
          <SwapIcon size={40} />
        </div>
        <b>Pick a moment on the left</b>
        <p>You’ll see which files would change if you went back to it. Nothing changes until you press the button.</p>
      </div>
    );
  } else if (latest && selected.id === latest.id) {
    body = (
      <div className="preview-empty">
        <div className="big-ico">
          <CheckIcon size={40} />
        </div>
        <b>This is the latest moment</b>
        <p>The folder already looks like this. Pick an earlier moment to go back.</p>
      </div>
    );
  } else if (diff) {
    body = <ChangePreview folder={folder} diff={diff} onOpenFile={onOpenFile} />;
  } else {
    body = null;
  }

  return (
    <>
      <div className="pane" style={{ flex: '52 1 0', minWidth: 0 }}>
        <div className="pane-head">
          <span className="eyebrow" title="When it changed">
            When it changed
          </span>
          <span className="muted" title={plural(snapshots.length, 'moment')}>
            {plural(snapshots.length, 'moment')}
          </span>
        </div>
        <div className="pane-body">
          <div className={`tl-row now${selectedId === null ? ' selected' : ''}`} onClick={() => onSelect(null)}>
            <span className="dot" />
            <div className="what">
              <div className="t">Now</div>
            </div>
          </div>
          <VirtualRows count={items.length} kindOf={kindOf} estimates={TIMELINE_ESTIMATES} render={renderItem} />
        </div>
      </div>
      <div className="pane" style={{ flex: '48 1 0', minWidth: 0, background: 'var(--surface-2)' }}>
        <div className="pane-head">
          <span className="eyebrow" title="In this folder">
            In this folder
          </span>
          {counted && (
            <span className="muted" title={countedText(counted)}>
              {countedText(counted)}
            </span>
          )}
        </div>
        <div className="pane-body">{body}</div>
        {showGoBar && selected && (
          <div className="go-bar">
            <button type="button" className="btn primary big block" onClick={() => onGoBack(selected)}>
              Go back to {whenLabel(selected.takenAt)}
            </button>
            <div className="sub">
              <button type="button" className="btn quiet" onClick={() => onSaveCopy(selected)}>
                <CopyIcon />
                Save a copy instead
              </button>
              <button type="button" className="btn quiet" onClick={() => onTogglePin(selected)}>
                <StarIcon filled={selected.pinned} />
                {selected.pinned ? 'Kept forever' : 'Keep forever'}
              </button>
            </div>
          </div>
        )}
      </div>
    </>
  );
}

/**
 * The comparison of the selected moment with the latest one. Only the answer
 * of the latest request is kept: a change of either id clears the current
 * comparison, and an answer to an earlier request is dropped.
 */
export function useComparison(selectedId: number | null, latestId: number | null): SnapshotDiff | null {
  const [state, setState] = useState<{ older: number; newer: number; diff: SnapshotDiff } | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    setState(null);
    if (selectedId === null || latestId === null || selectedId === latestId) return;
    api.diffSnapshots(selectedId, latestId).then(
      (diff) => {
        if (seq.current === mine) setState({ older: selectedId, newer: latestId, diff });
      },
      () => {},
    );
    return () => {
      // An unmounted or superseded request never lands.
      if (seq.current === mine) seq.current++;
    };
  }, [selectedId, latestId]);
  if (!state || state.older !== selectedId || state.newer !== latestId) return null;
  return state.diff;
}

export interface ChangePreviewProps {
  folder: Folder;
  diff: SnapshotDiff;
  onOpenFile: (path: string) => void;
}

export function ChangePreview({ folder, diff, onOpenFile }: ChangePreviewProps) {
  const rows = useMemo(() => changeRows(diff), [diff]);
  const kindOf = useCallback(() => 'change', []);
  if (rows.length === 0) {
    return (
      <div className="preview-empty">
        <div className="big-ico">
          <CheckIcon size={40} />
        </div>
        <b>Nothing would change</b>
        <p>The files look the same as they do now.</p>
      </div>
    );
  }
  return (
    <>
      <div className="preview-folder">
        <FolderIcon />
        <span className="name" title={folderName(folder)}>
          {folderName(folder)}
        </span>
        <span className="muted" title={`· ${plural(rows.length, 'file')} would change`}>
          · {plural(rows.length, 'file')} would change
        </span>
      </div>
      <VirtualRows
        count={rows.length}
        kindOf={kindOf}
        estimates={{ change: 38 }}
        render={(i) => {
          const r = rows[i];
          const dir = dirName(r.path);
          return (
            <div
              className="change-row"
              key={`${i}:${r.path}`}
              data-vkind="change"
              title="See this file’s versions"
              onClick={() => onOpenFile(r.path)}
            >
              <FileIcon />
              <span className="name">
                {dir && <span className="dir">{dir}/</span>}
                {baseName(r.path)}
              </span>
              <span className={`fx ${r.cls}`}>{r.fx}</span>
            </div>
          );
        }}
      />
    </>
  );
}
