import { useEffect, useLayoutEffect, useRef } from 'react';
import { CloseIcon } from '../icons';
import type { ToastOptions } from '../types';

export const TOAST_MS = 3500;
export const TOAST_ACTION_MS = 9000;
/** Space kept between the toast and whatever lies above it. */
const TOAST_GAP = 10;

/**
 * The height of the strip at the window's bottom that a toast of `height`
 * pixels needs, `bottom` pixels above the edge, so that nothing lies under it.
 */
function toastRoom(height: number, bottom: number): number {
  return Math.ceil(height + bottom) + TOAST_GAP;
}

/**
 * The one status line at the bottom of the window. App renders it with a key
 * that changes for every new toast, so a replacement starts its own count.
 */
export function Toast({ toast, onClose }: { toast: ToastOptions; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);

  // The toast covers nothing: while it shows, the page and the dialogs end
  // above it (the style sheet reads --toast-room).
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const root = document.documentElement;
    const measure = () => {
      const bottom = parseFloat(getComputedStyle(el).bottom) || 0;
      root.style.setProperty('--toast-room', `${toastRoom(el.offsetHeight, bottom)}px`);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => {
      ro.disconnect();
      root.style.removeProperty('--toast-room');
    };
  }, []);

  useEffect(() => {
    if (toast.sticky) return;
    const id = setTimeout(onClose, toast.action ? TOAST_ACTION_MS : TOAST_MS);
    return () => clearTimeout(id);
  }, [toast, onClose]);

  const action = toast.action;
  return (
    <div ref={ref} className="toast" role="status">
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
