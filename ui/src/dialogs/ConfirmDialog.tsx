import { useEffect, useRef } from 'react';
import type { ConfirmOptions } from '../types';
import { Backdrop } from './Backdrop';
import { useLayer } from './layers';

export function ConfirmDialog({ opts, onClose }: { opts: ConfirmOptions; onClose: () => void }) {
  const yesRef = useRef<HTMLButtonElement>(null);
  const layer = useLayer({ onEscape: onClose });
  // The yes button takes the focus once, when the dialog opens, so Enter
  // confirms; a focus the user moves afterwards stays where it was put.
  useEffect(() => {
    yesRef.current?.focus();
  }, []);

  // Each flow reports its own failures; nothing more to do with one here.
  const yes = async () => {
    onClose();
    await opts.onYes();
  };

  return (
    <Backdrop layer={layer} onClose={onClose}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label={opts.title}>
        <h2>{opts.title}</h2>
        <p>{opts.body}</p>
        <div className="actions">
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button ref={yesRef} className={opts.danger ? 'btn danger' : 'btn primary'} onClick={() => void yes().catch(() => {})}>
            {opts.cta}
          </button>
        </div>
      </div>
    </Backdrop>
  );
}
