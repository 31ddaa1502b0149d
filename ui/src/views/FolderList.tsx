// The home screen: one card per protected folder, or the welcome card.
import type { MouseEvent } from 'react';
import { DRAG_REGION_ATTR } from '../backend';
import { folderName, homePath, plural, relativeTime } from '../format';
import {
  BrandMark,
  ChevronRightIcon,
  ClockIcon,
  FolderIcon,
  GearIcon,
  HelpIcon,
  PauseCircleIcon,
  PlayCircleIcon,
  PlusCircleIcon,
  SaveMomentIcon,
  TrashIcon,
  WarningIcon,
} from '../icons';
import { keyCaps } from '../keys';
import type { Folder } from '../types';

const drag = { [DRAG_REGION_ATTR]: '' };

export interface FolderListProps {
  folders: Folder[];
  onOpen: (id: number) => void;
  onAdd: () => void;
  onSettings: () => void;
  onHelp: () => void;
  onSnapshot: (id: number) => void;
  onPause: (f: Folder) => void;
  onRemove: (f: Folder) => void;
}

export function FolderList({ folders, onOpen, onAdd, onSettings, onHelp, onSnapshot, onPause, onRemove }: FolderListProps) {
  return (
    <>
      <div className="titlebar" {...drag}>
        <div className="brand" {...drag}>
          <BrandMark />
          <div {...drag}>
            <div className="brand-name" {...drag}>Morrowen</div>
            <div className="brand-sub" {...drag}>Folder time machine</div>
          </div>
        </div>
        <div className="spacer" {...drag} />
        {folders.length > 0 && (
          <span className="hint">
            <span className="kbd">{keyCaps.saveMoment}</span> saves a moment from anywhere
          </span>
        )}
        <button type="button" className="icon-btn" title="Add a folder" onClick={onAdd}>
          <PlusCircleIcon />
        </button>
        <div className="sep" />
        <button type="button" className="icon-btn" title="How Morrowen works" onClick={onHelp}>
          <HelpIcon />
        </button>
        <button type="button" className="icon-btn" title="Settings" onClick={onSettings}>
          <GearIcon />
        </button>
      </div>
      {folders.length === 0 ? (
        <WelcomeCard onAdd={onAdd} />
      ) : (
        <div className="folder-list">
          {folders.map((f) => (
            <FolderCard
              key={f.id}
              folder={f}
              onOpen={onOpen}
              onSnapshot={onSnapshot}
              onPause={onPause}
              onRemove={onRemove}
            />
          ))}
        </div>
      )}
    </>
  );
}

interface FolderCardProps {
  folder: Folder;
  onOpen: (id: number) => void;
  onSnapshot: (id: number) => void;
  onPause: (f: Folder) => void;
  onRemove: (f: Folder) => void;
}

function FolderCard({ folder: f, onOpen, onSnapshot, onPause, onRemove }: FolderCardProps) {
  const missing = !f.exists;
  const cls = ['card', 'folder-card'];
  if (f.paused) cls.push('paused');
  if (missing) cls.push('missing');

  let icon;
  if (missing) icon = <WarningIcon />;
  else if (f.paused) icon = <PauseCircleIcon />;
  else if (f.mode === 'manual') icon = <ClockIcon />;
  else icon = <FolderIcon />;

  let pill = null;
  if (missing) pill = <span className="pill danger">Missing</span>;
  else if (f.paused) pill = <span className="pill">Paused</span>;
  else if (f.mode === 'manual') pill = <span className="pill accent">Manual</span>;

  // Presses inside the actions group never reach the card.
  const stop = (e: MouseEvent) => e.stopPropagation();

  return (
    <div className={cls.join(' ')} onClick={() => onOpen(f.id)} data-folder-id={f.id}>
      <div className="ico">{icon}</div>
      <div className="info">
        <div className="name">{folderName(f)}</div>
        <div className="path">{homePath(f.path)}</div>
        {missing ? (
          <div className="meta" style={{ color: 'var(--danger)' }}>
            Can’t find this folder — was it moved, renamed, or on a drive that’s unplugged?
          </div>
        ) : (
          <div className="meta">
            {plural(f.snapshotCount, 'moment')}
            {f.lastSnapshotAt !== null && ` · last saved ${relativeTime(f.lastSnapshotAt)}`}
          </div>
        )}
      </div>
      <div className="actions" onClick={stop}>
        {pill}
        {!missing && !f.paused && (
          <button type="button" className="icon-btn" title="Save a moment now" onClick={() => onSnapshot(f.id)}>
            <SaveMomentIcon />
          </button>
        )}
        {f.paused ? (
          <button type="button" className="icon-btn" title="Resume recording" onClick={() => onPause(f)}>
            <PlayCircleIcon />
          </button>
        ) : (
          <button type="button" className="icon-btn" title="Pause recording" onClick={() => onPause(f)}>
            <PauseCircleIcon />
          </button>
        )}
        <button type="button" className="icon-btn danger" title="Stop tracking" onClick={() => onRemove(f)}>
          <TrashIcon />
        </button>
      </div>
      <div className="chev">
        <ChevronRightIcon />
      </div>
    </div>
  );
}

export function WelcomeCard({ onAdd }: { onAdd: () => void }) {
  return (
    <div className="welcome">
      <div className="card">
        <BrandMark size={52} />
        <h2>Pick a folder to protect</h2>
        <p>
          Morrowen quietly saves a copy of every file a few seconds after you stop editing. When something goes wrong,
          put the whole folder back to any moment — and back to now if that wasn’t it.
        </p>
        <button type="button" className="btn primary big" onClick={onAdd}>
          <PlusCircleIcon />
          Choose a folder…
        </button>
        <div className="how">
          <div>
            <b>1 · Work as usual</b>
            <span>Moments are saved for you, automatically.</span>
          </div>
          <div>
            <b>2 · Pick a moment</b>
            <span>See exactly which files would change.</span>
          </div>
          <div>
            <b>3 · Go back</b>
            <span>Not the one? Undo, or try another.</span>
          </div>
        </div>
      </div>
    </div>
  );
}
