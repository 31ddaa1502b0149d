import type { ReactNode } from 'react';
import type { Layer } from './layers';

/**
 * The dimmed layer under a modal card, at its place in the stack of layers.
 * A press on the layer itself (not on the card) closes the dialog; while a
 * newer layer lies over it, it takes no input at all.
 */
export function Backdrop({ layer, onClose, children }: { layer: Layer; onClose: () => void; children: ReactNode }) {
  return (
    <div
      ref={layer.ref}
      className="backdrop"
      style={{ zIndex: layer.z }}
      inert={!layer.top}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      {children}
    </div>
  );
}
