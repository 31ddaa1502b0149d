import { Backdrop } from './Backdrop';
import { useLayer } from './layers';
import { keyCaps } from '../keys';

export function HelpDialog({ onClose, onAdd }: { onClose: () => void; onAdd?: () => void }) {
  const layer = useLayer({ onEscape: onClose });
  return (
    <Backdrop layer={layer} onClose={onClose}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label="How Morrowen works" style={{ width: 480 }}>
        <h2>How Morrowen works</h2>
        <ol className="help-list">
          <li>
            <span className="n">1</span>
            <div>
              <b>It saves moments for you</b>
              A few seconds after you stop editing a file in a protected folder, Morrowen saves a moment. Or press{' '}
              {keyCaps.saveMoment} to save one with a name.
            </div>
          </li>
          <li>
            <span className="n">2</span>
            <div>
              <b>Pick a moment to see what changed</b>
              Open a folder, click a moment on the timeline, and see which files would come back, change, or go away.
            </div>
          </li>
          <li>
            <span className="n">3</span>
            <div>
              <b>Go back — and back again</b>
              Put the whole folder back to that moment, or just one file from the Files tab. Morrowen saves how things
              look first, so you can always undo.
            </div>
          </li>
        </ol>
        <div className="shortcuts">
          <span className="kbd">{keyCaps.saveMoment}</span>
          <span>Save a moment, from any app</span>
          <span className="kbd">{keyCaps.hideWindow}</span>
          <span>Hide the window — Morrowen keeps protecting from the menu bar</span>
          <span className="kbd">{keyCaps.quit}</span>
          <span>Quit (stops protecting until you open it again)</span>
        </div>
        <div className="actions">
          {onAdd ? (
            <button
              className="btn"
              onClick={() => {
                onClose();
                onAdd();
              }}
            >
              Choose a folder…
            </button>
          ) : null}
          <button className="btn primary" onClick={onClose}>
            Got it
          </button>
        </div>
      </div>
    </Backdrop>
  );
}
