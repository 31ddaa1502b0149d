// Windowed rendering for long lists (thousands of moments, tens of thousands
// of files): only the rows near the visible part of the scrolling pane are in
// the page; spacers above and below keep the scroll height right.
//
// Each rendered row carries a `data-vkind` attribute naming its kind. Rows
// that have been on screen are placed by their measured height; the others
// by the height of the first row of their kind that was measured (until then
// by the estimate). That keeps the look entirely in the style sheet, and a
// row that is taller than its kind (a fallback font, say) still fits.
import { Fragment, useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';

export interface VirtualRowsProps {
  count: number;
  /** The kind of row i; rows of one kind have one height. */
  kindOf: (i: number) => string;
  /** Heights (px) to assume before a kind has been measured. */
  estimates: Record<string, number>;
  /** The element that scrolls; by default the nearest ancestor that scrolls. */
  scrollRef?: RefObject<HTMLElement | null>;
  /** Renders row i; its root element must carry data-vkind={kindOf(i)} and a key. */
  render: (i: number) => ReactNode;
  /** Extra pixels rendered above and below the visible part. */
  overscan?: number;
}

const FALLBACK_HEIGHT = 40;

export function VirtualRows({ count, kindOf, estimates, scrollRef, render, overscan = 600 }: VirtualRowsProps) {
  const topRef = useRef<HTMLDivElement>(null);
  const bottomRef = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState<Record<string, number>>({});
  const [view, setView] = useState<{ top: number; height: number }>({ top: 0, height: 800 });

  const heightOf = useCallback(
    (kind: string) => measured[kind] ?? estimates[kind] ?? FALLBACK_HEIGHT,
    [measured, estimates],
  );

  // Heights of rows measured on screen, by index; a new list starts afresh.
  const sizes = useMemo(() => new Map<number, number>(), [count, kindOf]);
  const [sizesVersion, setSizesVersion] = useState(0);

  // offsets[i] is the top of row i inside the region; offsets[count] its height.
  const offsets = useMemo(() => {
    const o = new Float64Array(count + 1);
    for (let i = 0; i < count; i++) o[i + 1] = o[i] + (sizes.get(i) ?? heightOf(kindOf(i)));
    return o;
    // sizesVersion stands for changes inside `sizes`.
  }, [count, kindOf, heightOf, sizes, sizesVersion]);

  const scrollBox = useCallback((): HTMLElement | null => {
    if (scrollRef) return scrollRef.current;
    for (let el = topRef.current?.parentElement ?? null; el; el = el.parentElement) {
      const oy = getComputedStyle(el).overflowY;
      if (oy === 'auto' || oy === 'scroll') return el;
    }
    return null;
  }, [scrollRef]);

  const readView = useCallback(() => {
    const box = scrollBox();
    const top = topRef.current;
    if (!box || !top) return;
    const regionTop = top.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    const next = { top: box.scrollTop - regionTop, height: box.clientHeight };
    setView((v) => (Math.abs(v.top - next.top) < 1 && v.height === next.height ? v : next));
  }, [scrollBox]);

  useLayoutEffect(() => {
    const box = scrollBox();
    if (!box) return;
    readView();
    box.addEventListener('scroll', readView, { passive: true });
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(readView) : null;
    ro?.observe(box);
    return () => {
      box.removeEventListener('scroll', readView);
      ro?.disconnect();
    };
  }, [scrollBox, readView]);

  // A new list (filtering, reloads) may move the region or clamp the scroll.
  useLayoutEffect(readView, [count, offsets, readView]);

  const first = Math.max(0, findRow(offsets, count, view.top - overscan));
  const last = Math.min(count, findRow(offsets, count, view.top + view.height + overscan) + 1);

  // Learn the real heights of the rows on screen. A kind takes the height of
  // its first measured row once and keeps it, so estimates never flip back
  // and forth; each row's own height only changes when the row does.
  useLayoutEffect(() => {
    const top = topRef.current;
    const bottom = bottomRef.current;
    if (!top || !bottom) return;
    let kinds: Record<string, number> | null = null;
    let rowsChanged = false;
    let i = first;
    for (let el = top.nextElementSibling; el && el !== bottom; el = el.nextElementSibling, i++) {
      const h = el.getBoundingClientRect().height;
      if (h <= 0) continue;
      const kind = el.getAttribute('data-vkind');
      if (kind && measured[kind] === undefined && !(kinds && kind in kinds)) kinds = { ...(kinds ?? measured), [kind]: h };
      const known = sizes.get(i) ?? heightOf(kind ?? '');
      if (Math.abs(known - h) > 0.5) {
        sizes.set(i, h);
        rowsChanged = true;
      }
    }
    if (kinds) setMeasured(kinds);
    if (rowsChanged) setSizesVersion((v) => v + 1);
  });

  const rows: ReactNode[] = [];
  for (let i = first; i < last; i++) rows.push(render(i));
  return (
    <Fragment>
      <div ref={topRef} aria-hidden="true" style={{ height: offsets[first], flexShrink: 0 }} />
      {rows}
      <div ref={bottomRef} aria-hidden="true" style={{ height: offsets[count] - offsets[last], flexShrink: 0 }} />
    </Fragment>
  );
}

/** The index of the row that holds position y (clamped to 0..count-1). */
function findRow(offsets: Float64Array, count: number, y: number): number {
  if (count === 0) return 0;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}
