// The stack of modal layers (dialogs and the busy overlay) over the page.
//
// Layers stack in the order they opened: the newest lies on top, whatever
// kind it is, so a quick save asked for from the tray or the shortcut while
// the settings or the help are open appears over them. Only the top layer
// answers the keyboard: Escape goes to it alone, and the layers under it are
// inert, as is the page under any shown layer. A layer that comes back on
// top gets back the focus it had when another layer covered it.
import { useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react';

/** The stacking level of the lowest layer; the toast (60) stays above all. */
export const LAYER_Z = 50;
const LAYER_Z_MAX = 59;

export interface LayerEntry {
  id: number;
  /** False while the layer draws nothing (a dialog still loading). */
  shown: boolean;
  /** What Escape anywhere in the window does while the layer is on top. */
  escape: (() => void) | null;
}

export class LayerStack {
  private entries: readonly LayerEntry[] = [];
  private listeners = new Set<() => void>();
  /** Per layer, the element that had the focus when a newer layer covered it. */
  private focus = new Map<number, unknown>();

  readonly subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  /** The layers, lowest first; a new array after every change. */
  readonly getSnapshot = (): readonly LayerEntry[] => this.entries;

  /**
   * Puts a layer on top. `active` is the element focused at that moment; it
   * is kept for the layer that this one covers.
   */
  open(id: number, opts: { shown: boolean; escape: (() => void) | null }, active: unknown): void {
    if (this.entries.some((e) => e.id === id)) return;
    const covered = this.entries[this.entries.length - 1];
    if (covered) this.focus.set(covered.id, active);
    this.set([...this.entries, { id, shown: opts.shown, escape: opts.escape }]);
  }

  setShown(id: number, shown: boolean): void {
    if (!this.entries.some((e) => e.id === id && e.shown !== shown)) return;
    this.set(this.entries.map((e) => (e.id === id ? { ...e, shown } : e)));
  }

  close(id: number): void {
    if (!this.entries.some((e) => e.id === id)) return;
    this.focus.delete(id);
    this.set(this.entries.filter((e) => e.id !== id));
  }

  /** The focus kept for a layer, once: later calls give null. */
  takeFocus(id: number): unknown {
    const f = this.focus.get(id) ?? null;
    this.focus.delete(id);
    return f;
  }

  /** Runs the top layer's Escape action; true when there was one. */
  escape(): boolean {
    const top = this.entries[this.entries.length - 1];
    if (!top?.escape) return false;
    top.escape();
    return true;
  }

  private set(next: readonly LayerEntry[]): void {
    this.entries = next;
    for (const fn of [...this.listeners]) fn();
  }
}

/** Where a layer sits: its stacking level and whether it is the top one. */
export function placeOf(entries: readonly LayerEntry[], id: number): { z: number; top: boolean } {
  const i = entries.findIndex((e) => e.id === id);
  // Not registered yet (first render): it is about to go on top.
  const pos = i < 0 ? entries.length : i;
  return { z: Math.min(LAYER_Z + pos, LAYER_Z_MAX), top: i < 0 || i === entries.length - 1 };
}

export const anyShown = (entries: readonly LayerEntry[]): boolean => entries.some((e) => e.shown);

const layers = new LayerStack();
let nextId = 1;
let escapeInstalled = false;

function installEscape(): void {
  if (escapeInstalled) return;
  escapeInstalled = true;
  // Capturing, so the top layer decides before any element sees the key; a
  // layer without an Escape action (the quick save answers it only in its
  // name field) leaves the key to the focused element.
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.key === 'Escape') layers.escape();
    },
    true,
  );
}

export interface Layer {
  z: number;
  top: boolean;
  /** The layer's root element, for giving its focus back. */
  ref: RefObject<HTMLDivElement | null>;
}

/** Makes the calling dialog a layer for as long as it is mounted. */
export function useLayer(opts: { shown?: boolean; onEscape?: () => void } = {}): Layer {
  const [id] = useState(() => nextId++);
  const shown = opts.shown ?? true;
  const onEscape = useRef(opts.onEscape);
  onEscape.current = opts.onEscape;
  const answersEscape = opts.onEscape !== undefined;

  useLayoutEffect(() => {
    installEscape();
    layers.open(id, { shown, escape: answersEscape ? () => onEscape.current?.() : null }, document.activeElement);
    return () => layers.close(id);
    // `shown` follows in the effect below; the rest is fixed for the layer's life.
  }, [id]);
  useLayoutEffect(() => layers.setShown(id, shown), [id, shown]);

  const entries = useSyncExternalStore(layers.subscribe, layers.getSnapshot);
  const { z, top } = placeOf(entries, id);
  const ref = useRef<HTMLDivElement>(null);

  const wasTop = useRef(top);
  useLayoutEffect(() => {
    if (top && !wasTop.current) {
      const f = layers.takeFocus(id);
      if (f instanceof HTMLElement && f.isConnected && ref.current?.contains(f)) f.focus();
    }
    wasTop.current = top;
  }, [id, top]);

  return { z, top, ref };
}

/** True while any layer is shown: the page under it then takes no input. */
export function usePageCovered(): boolean {
  return anyShown(useSyncExternalStore(layers.subscribe, layers.getSnapshot));
}
