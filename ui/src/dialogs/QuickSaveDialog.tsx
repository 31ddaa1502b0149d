import { useEffect, useRef, useState } from 'react';
import { folderName } from '../format';
import { SaveMomentIcon } from '../icons';
import type { Folder } from '../types';
import { Backdrop } from './Backdrop';
import { useLayer } from './layers';

export interface QuickSaveDialogProps {
  folders: Folder[];
  folderId: number | null;
  onClose: () => void;
  onTake: (folderId: number, name: string | null) => void;
}

export function QuickSaveDialog({ folders, folderId, onClose, onTake }: QuickSaveDialogProps) {
  const recording = folders.filter((f) => !f.paused);
  // Chosen once, when the dialog opens; later prop changes don't move it.
  const [chosenId, setChosenId] = useState<number | null>(() => folderId ?? recording[0]?.id ?? null);
  const [name, setName] = useState('');
  const inputRef = useRef<HTMLInputElement>(null);
  // It answers Escape only in its name field.
  const layer = useLayer();

  useEffect(() => {
    inputRef.current?.focus();
  }, []);

  const given = folderId !== null ? folders.find((f) => f.id === folderId) : undefined;
  let folderLine;
  if (given) {
    folderLine = <span className="muted">{folderName(given)}</span>;
  } else if (recording.length > 1) {
    folderLine = (
      <select
        className="mode-select"
        aria-label="Folder"
        value={chosenId ?? ''}
        onChange={(e) => setChosenId(Number(e.target.value))}
      >
        {recording.map((f) => (
          <option key={f.id} value={f.id}>
            {folderName(f)}
          </option>
        ))}
      </select>
    );
  } else if (recording.length === 1) {
    folderLine = <span className="muted">{folderName(recording[0])}</span>;
  } else {
    folderLine = <span className="muted">No folder is recording</span>;
  }

  const save = () => {
    if (chosenId === null) return;
    const trimmed = name.trim();
    onTake(chosenId, trimmed === '' ? null : trimmed);
  };

  return (
    <Backdrop layer={layer} onClose={onClose}>
      <div className="dialog quick" role="dialog" aria-modal="true" aria-label="Save a moment">
        <div className="head">
          <SaveMomentIcon size={20} />
          Save a moment
        </div>
        <div className="folder">{folderLine}</div>
        <input
          ref={inputRef}
          className="big-input"
          type="text"
          placeholder="Name it, e.g. before the rebrand (optional)"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              save();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              onClose();
            }
          }}
        />
        <div className="foot">esc to close · ↵ to save it</div>
      </div>
    </Backdrop>
  );
}
