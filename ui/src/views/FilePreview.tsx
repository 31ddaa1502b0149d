// The preview pane of the Files tab: a version's thumbnail or text, or the
// line-by-line comparison of two versions.
import { useEffect, useMemo, useState } from 'react';
import { api } from '../backend';
import { isImageName, isPdfName, relativeTime } from '../format';
import type { FileVersion } from '../types';
import { orderPair } from './fileRules';
import { lineDiff, numberLines, type DiffLine, type NumberedLine } from './lineDiff';
import { VirtualRows } from './VirtualRows';

export type PreviewMode = 'text' | 'thumb';

/**
 * The preview of one content: undefined while loading, null when there is
 * none (no hash, nothing to show, or the call failed), else the text or the
 * thumbnail's data URL. An answer that arrives after the hash or the mode
 * changed, or after the preview went away, is dropped.
 */
export function usePreviewContent(hash: string | null | undefined, mode: PreviewMode): string | null | undefined {
  const [state, setState] = useState<{ hash: string; mode: PreviewMode; value: string | null | undefined } | null>(null);
  useEffect(() => {
    if (!hash) {
      setState(null);
      return;
    }
    let live = true;
    setState({ hash, mode, value: undefined });
    const call = mode === 'text' ? api.getText(hash) : api.getThumbnail(hash);
    call.then(
      (v) => {
        if (live) setState({ hash, mode, value: typeof v === 'string' ? v : null });
      },
      () => {
        if (live) setState({ hash, mode, value: null });
      },
    );
    return () => {
      live = false;
    };
  }, [hash, mode]);
  if (!hash) return null;
  if (!state || state.hash !== hash || state.mode !== mode) return undefined;
  return state.value;
}

export function previewModeOf(path: string | null): PreviewMode {
  return path && (isImageName(path) || isPdfName(path)) ? 'thumb' : 'text';
}

export interface FilePreviewProps {
  path: string | null;
  sel: FileVersion | null;
  cmp: FileVersion | null;
  onStopCompare: () => void;
}

export function FilePreview({ path, sel, cmp, onStopCompare }: FilePreviewProps) {
  const mode = previewModeOf(path);
  const { older, newer } = orderPair(sel, cmp);
  const comparing = sel !== null && cmp !== null;
  const olderVal = usePreviewContent(older?.hash ?? null, mode);
  const newerVal = usePreviewContent(newer?.hash ?? null, mode);

  let head;
  if (comparing && older && newer) {
    const olderWhen = relativeTime(older.takenAt);
    const newerWhen = relativeTime(newer.takenAt);
    head = (
      <>
        <div className="compare-head" title={`${olderWhen} → ${newerWhen}`}>
          <span className="old">{olderWhen}</span>
          {' → '}
          <span className="new">{newerWhen}</span>
        </div>
        <button type="button" className="link" onClick={onStopCompare}>
          Stop comparing
        </button>
      </>
    );
  } else {
    const text = sel ? `As it was ${relativeTime(sel.takenAt)}` : 'Preview';
    head = (
      <span className="eyebrow" title={text}>
        {text}
      </span>
    );
  }

  let body;
  if (!sel) {
    body = (
      <div className="pane-body">
        <div className="preview-empty">Pick a file to see its versions.</div>
      </div>
    );
  } else if (sel.hash === null && !older) {
    body = (
      <div className="pane-body">
        <div className="preview-empty">
          <b>Deleted at this moment</b>
          <p>Pick an earlier version to see what it held.</p>
        </div>
      </div>
    );
  } else if (newerVal === undefined || (older && olderVal === undefined)) {
    body = <div className="pane-body" />;
  } else if (mode === 'thumb') {
    const figures = older ? [{ v: older, val: olderVal }, { v: newer!, val: newerVal }] : [{ v: newer!, val: newerVal }];
    body = (
      <div className="pane-body img-view">
        {figures.map(({ v, val }) => (
          <figure key={v.snapshotId}>
            {val ? <img src={val} alt="" /> : <div className="muted">No preview</div>}
            <figcaption>{relativeTime(v.takenAt)}</figcaption>
          </figure>
        ))}
      </div>
    );
  } else if ((older && older.hash !== null && olderVal === null) || (newer && newer.hash !== null && newerVal === null)) {
    body = (
      <div className="pane-body">
        <div className="preview-empty">
          <b>No preview for this file</b>
          <p>You can still put any version back.</p>
        </div>
      </div>
    );
  } else {
    body = (
      <div className="pane-body">
        <TextView older={comparing ? (olderVal ?? '') : null} newer={newerVal ?? ''} olderTime={older?.takenAt ?? null} newerTime={newer?.takenAt ?? null} />
      </div>
    );
  }

  return (
    <>
      <div className="pane-head">{head}</div>
      {body}
    </>
  );
}

function plainLines(text: string): NumberedLine[] {
  return numberLines(text.split('\n').map((t): DiffLine => ({ type: 'same', text: t })));
}

interface TextViewProps {
  /** The older text while comparing, else null. */
  older: string | null;
  newer: string;
  olderTime: number | null;
  newerTime: number | null;
}

function TextView({ older, newer, olderTime, newerTime }: TextViewProps) {
  const lines = useMemo<NumberedLine[] | null>(() => {
    if (older === null) return plainLines(newer);
    const d = lineDiff(older, newer);
    return d ? numberLines(d) : null;
  }, [older, newer]);

  if (lines === null) {
    // Too long to compare: both texts in full, one after the other.
    return (
      <>
        <div className="code-note">These versions are too long to compare line by line, so both are shown in full.</div>
        <div className="code-note">
          <b>Older · {olderTime !== null ? relativeTime(olderTime) : ''}</b>
        </div>
        <CodeView lines={plainLines(older!)} twoColumns={false} />
        <div className="code-note">
          <b>Newer · {newerTime !== null ? relativeTime(newerTime) : ''}</b>
        </div>
        <CodeView lines={plainLines(newer)} twoColumns={false} />
      </>
    );
  }
  return <CodeView lines={lines} twoColumns={older !== null} />;
}

/** Above this many lines the code view renders only the lines near the view. */
const CODE_WINDOW_LINES = 1500;
const SIGN: Record<DiffLine['type'], string> = { same: '', add: '+', del: '\u2212' };

export function CodeView({ lines, twoColumns }: { lines: NumberedLine[]; twoColumns: boolean }) {
  const renderLine = (i: number) => {
    const l = lines[i];
    return (
      <div className={`ln ${l.type}`} key={i} data-vkind="ln">
        {twoColumns ? (
          <>
            <span className="no">{l.oldNo ?? ''}</span>
            <span className="no">{l.newNo ?? ''}</span>
          </>
        ) : (
          <span className="no">{l.newNo ?? ''}</span>
        )}
        <span className="sg">{SIGN[l.type]}</span>
        <span className="tx">{l.text}</span>
      </div>
    );
  };

  if (lines.length <= CODE_WINDOW_LINES) {
    return <div className="code">{lines.map((_, i) => renderLine(i))}</div>;
  }
  // Only visible lines are in the page, so the block cannot size itself to
  // its longest line: give it that width up front (monospace columns).
  let longest = 0;
  for (const l of lines) {
    const w = l.text.length + (l.text.split('\t').length - 1) * 7;
    if (w > longest) longest = w;
  }
  const gutter = (twoColumns ? 88 : 44) + 18 + 24;
  return (
    <div className="code" style={{ minWidth: `max(100%, calc(${longest}ch + ${gutter}px))` }}>
      <VirtualRows count={lines.length} kindOf={lineKind} estimates={{ ln: 19.2 }} render={renderLine} />
    </div>
  );
}

const lineKind = () => 'ln';
