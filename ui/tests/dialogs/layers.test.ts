import { describe, expect, it, vi } from 'vitest';
import { anyShown, LAYER_Z, LayerStack, placeOf } from '../../src/dialogs/layers';

const places = (stack: LayerStack, ids: number[]) => ids.map((id) => placeOf(stack.getSnapshot(), id));

describe('layer stack', () => {
  it('stacks layers in the order they open, whatever opened first', () => {
    const stack = new LayerStack();
    stack.open(1, { shown: true, escape: null }, null); // the settings
    stack.open(2, { shown: true, escape: null }, null); // a quick save from the tray
    expect(places(stack, [1, 2])).toEqual([
      { z: LAYER_Z, top: false },
      { z: LAYER_Z + 1, top: true },
    ]);
    // A layer about to open goes above all the others.
    expect(placeOf(stack.getSnapshot(), 3)).toEqual({ z: LAYER_Z + 2, top: true });
    stack.close(2);
    expect(places(stack, [1])).toEqual([{ z: LAYER_Z, top: true }]);
    // Opening twice (a remount in development) changes nothing.
    stack.open(1, { shown: true, escape: null }, null);
    expect(stack.getSnapshot()).toHaveLength(1);
  });

  it('gives Escape to the top layer only, and none when the top one does not answer it', () => {
    const stack = new LayerStack();
    const closeSettings = vi.fn();
    stack.open(1, { shown: true, escape: closeSettings }, null);
    stack.open(2, { shown: true, escape: null }, null); // the quick save answers Escape only in its field
    expect(stack.escape()).toBe(false);
    expect(closeSettings).not.toHaveBeenCalled();
    stack.close(2);
    expect(stack.escape()).toBe(true);
    expect(closeSettings).toHaveBeenCalledTimes(1);
    expect(new LayerStack().escape()).toBe(false);
  });

  it('keeps the focus of a covered layer for when it is on top again, once', () => {
    const stack = new LayerStack();
    stack.open(1, { shown: true, escape: null }, 'button on the page');
    expect(stack.takeFocus(1)).toBe(null); // nothing lay under it
    stack.open(2, { shown: true, escape: null }, 'field in the settings');
    stack.open(3, { shown: true, escape: null }, 'field in the quick save');
    stack.close(3);
    expect(stack.takeFocus(2)).toBe('field in the quick save');
    stack.close(2);
    expect(stack.takeFocus(1)).toBe('field in the settings');
    expect(stack.takeFocus(1)).toBe(null);
  });

  it('covers the page only while a layer is shown, and tells subscribers of every change', () => {
    const stack = new LayerStack();
    const seen: number[] = [];
    const unsubscribe = stack.subscribe(() => seen.push(stack.getSnapshot().length));
    // A dialog still loading draws nothing: the page stays usable under it.
    stack.open(1, { shown: false, escape: null }, null);
    expect(anyShown(stack.getSnapshot())).toBe(false);
    stack.setShown(1, true);
    expect(anyShown(stack.getSnapshot())).toBe(true);
    stack.setShown(1, true); // no change, no notice
    stack.close(1);
    stack.close(1);
    expect(anyShown(stack.getSnapshot())).toBe(false);
    unsubscribe();
    stack.open(2, { shown: true, escape: null }, null);
    expect(seen).toEqual([1, 1, 0]);
  });
});
