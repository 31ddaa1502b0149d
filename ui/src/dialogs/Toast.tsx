import { useEffect } from 'react';
import { CloseIcon } from '../icons';
import type { ToastOptions } from '../types';

export const TOAST_MS = 3500;
export const TOAST_ACTION_MS = 9000;

/**
 * The one status line at the bottom of the window. App renders it with a key
 * that changes for every new toast, so a replacement starts its own count.
 */
export function Toast({ toast, onClose }: { toast: ToastOptions; onClose: () => void }) {
  useEffect(() => {
    if (toast.sticky) return;
    const id = setTimeout(onClose, toast.action ? TOAST_ACTION_MS : TOAST_MS);
    return () => clearTimeout(id);
  }, [toast, onClose]);

  const action = toast.action;
  return (
    <div className="toast" role="status">
      <span className="msg">
        {toast.msg}
        {toast.sub ? <span className="sub">{toast.sub}</span> : null}
      </span>
      {action ? (
        <button
          className="btn"
          onClick={() => {
            onClose();
            void Promise.resolve()
              .then(() => action.run())
              .catch(() => {});
          }}
        >
          {action.label}
        </button>
      ) : null}
      <button className="icon-btn sm" title="Dismiss" onClick={onClose}>
        <CloseIcon size={15} />
      </button>
    </div>
  );
}
