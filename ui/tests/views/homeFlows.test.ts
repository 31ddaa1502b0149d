import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { BusyInfo, ConfirmOptions, Folder, InspectResult, ToastOptions } from '../../src/types';

const api = vi.hoisted(() => ({
  inspectFolder: vi.fn(),
  addFolder: vi.fn(),
  setFolderPaused: vi.fn(),
  removeFolder: vi.fn(),
}));
vi.mock('../../src/backend', () => ({
  api,
  insideShell: false,
  chooseFolder: async () => null,
  errorText: (e: unknown) => (typeof e === 'string' ? e : String(e)),
}));

const { makeHomeFlows } = await import('../../src/views/homeFlows');

function folder(over: Partial<Folder> = {}): Folder {
  return {
    id: 9,
    path: '/Users/you/Work',
    label: null,
    mode: 'continuous',
    autoIntervalSecs: 600,
    createdAt: 0,
    lastSnapshotAt: null,
    snapshotCount: 1,
    paused: false,
    exists: true,
    ...over,
  };
}

function check(over: Partial<InspectResult> = {}): InspectResult {
  return { path: '/Users/you/Work', name: 'Work', ok: true, reason: null, files: 1240, bytes: 380_000_000, capped: false, ...over };
}

function host(folders: Folder[] = []) {
  const events: string[] = [];
  const toasts: ToastOptions[] = [];
  const confirms: ConfirmOptions[] = [];
  let open: number | null = null;
  const h = {
    getFolders: () => folders,
    getOpenFolderId: () => open,
    reloadFolders: vi.fn(async () => {
      events.push('reload');
      return folders;
    }),
    setOpenFolderId: (id: number | null) => {
      open = id;
      events.push(`open ${id}`);
    },
    setBusy: (b: BusyInfo | null) => events.push(b ? `busy ${b.title} | ${b.sub}` : 'busy off'),
    confirm: (o: ConfirmOptions) => {
      confirms.push(o);
      events.push('confirm');
    },
    showToast: (t: ToastOptions) => {
      toasts.push(t);
      events.push(`toast ${t.msg}${t.sub ? ` | ${t.sub}` : ''}`);
    },
  };
  return { h, events, toasts, confirms, setOpen: (id: number | null) => (open = id) };
}

beforeEach(() => {
  vi.resetAllMocks();
});

describe('addFolderAt', () => {
  it('adds an ordinary folder under the busy overlay, opens it and says so', async () => {
    api.inspectFolder.mockResolvedValue(check());
    api.addFolder.mockResolvedValue(folder({ id: 42, label: 'My Work' }));
    const t = host();
    await makeHomeFlows(t.h).addFolderAt('/Users/you/Work');
    expect(api.addFolder).toHaveBeenCalledWith('/Users/you/Work', null, 'continuous');
    expect(t.events).toEqual([
      'busy Taking a first look at Work… | 1,240 files · 362 MB',
      'reload',
      'open 42',
      'toast My Work is protected | Moments are saved a few seconds after you stop editing.',
      'busy off',
    ]);
  });

  it('refuses a folder that fails the check, with or without a reason', async () => {
    api.inspectFolder.mockResolvedValueOnce(check({ ok: false, name: 'Client Site', reason: '“Client Site” is already protected.' }));
    api.inspectFolder.mockResolvedValueOnce(check({ ok: false, name: 'x', reason: null }));
    const t = host();
    const flows = makeHomeFlows(t.h);
    await flows.addFolderAt('/a');
    await flows.addFolderAt('/b');
    expect(t.toasts).toEqual([{ msg: 'Can’t protect Client Site', sub: '“Client Site” is already protected.' }, { msg: 'Can’t protect x' }]);
    expect(api.addFolder).not.toHaveBeenCalled();
  });

  it('asks first about a big folder and adds it only on yes', async () => {
    api.inspectFolder.mockResolvedValue(check({ name: 'Documents', files: 50_000, bytes: 9_000_000_000, capped: true }));
    api.addFolder.mockResolvedValue(folder());
    const t = host();
    await makeHomeFlows(t.h).addFolderAt('/Users/you/Documents');
    expect(t.events).toEqual(['confirm']);
    const q = t.confirms[0];
    expect(q.title).toBe('Documents is a big folder');
    expect(q.body).toBe(
      'More than 50,000 files, 8.4 GB. The first look may take a few minutes and needs about that much free space. Later moments only store what changed.',
    );
    expect([q.cta, q.danger]).toEqual(['Protect it anyway', false]);
    expect(api.addFolder).not.toHaveBeenCalled();
    await q.onYes();
    expect(t.events[1]).toBe('busy Taking a first look at Documents… | More than 50,000 files · 8.4 GB');
    expect(api.addFolder).toHaveBeenCalledTimes(1);
  });

  it('reports a failed add and always removes the overlay', async () => {
    api.inspectFolder.mockResolvedValue(check());
    api.addFolder.mockRejectedValue('That isn’t a folder.');
    const t = host();
    await makeHomeFlows(t.h).addFolderAt('/x');
    expect(t.events.slice(1)).toEqual(['toast Couldn’t add that folder | That isn’t a folder.', 'busy off']);
  });

  it('does nothing when the check itself fails', async () => {
    api.inspectFolder.mockRejectedValue('boom');
    const t = host();
    await makeHomeFlows(t.h).addFolderAt('/x');
    expect(t.events).toEqual([]);
  });
});

describe('chooseFolderToAdd in the browser preview', () => {
  it('takes a made-up path numbered after the folders', async () => {
    api.inspectFolder.mockResolvedValue(check({ ok: false }));
    await makeHomeFlows(host([folder(), folder({ id: 2 })]).h).chooseFolderToAdd();
    expect(api.inspectFolder).toHaveBeenCalledWith('/Users/you/Projects/New Folder 3');
  });
});

describe('togglePausedFromList', () => {
  it.each([
    [false, true, 'toast Paused Work | Its history is kept. Resume any time.'],
    [true, false, 'toast Recording Work again'],
  ])('paused %s → %s', async (was, want, msg) => {
    api.setFolderPaused.mockResolvedValue(folder());
    const t = host();
    await makeHomeFlows(t.h).togglePausedFromList(folder({ paused: was }));
    expect(api.setFolderPaused).toHaveBeenCalledWith(9, want);
    expect(t.events).toEqual(['reload', msg]);
  });

  it('shows nothing and reloads nothing when the change fails', async () => {
    api.setFolderPaused.mockRejectedValue('folder not found');
    const t = host();
    await makeHomeFlows(t.h).togglePausedFromList(folder());
    expect(t.events).toEqual([]);
  });
});

describe('confirmStopProtecting', () => {
  it('asks in the danger style, closes the open view of that folder and says so', async () => {
    api.removeFolder.mockResolvedValue(null);
    const t = host();
    t.setOpen(9);
    await makeHomeFlows(t.h).confirmStopProtecting(folder({ label: 'Thesis' }));
    const q = t.confirms[0];
    expect([q.title, q.cta, q.danger]).toEqual(['Stop protecting Thesis?', 'Stop and forget history', true]);
    await q.onYes();
    expect(t.events).toEqual(['confirm', 'open null', 'reload', 'toast Thesis is no longer protected']);
  });

  it('leaves another open folder alone', async () => {
    api.removeFolder.mockResolvedValue(null);
    const t = host();
    t.setOpen(5);
    await makeHomeFlows(t.h).confirmStopProtecting(folder());
    await t.confirms[0].onYes();
    expect(t.events).toEqual(['confirm', 'reload', 'toast Work is no longer protected']);
  });

  it('shows nothing when the removal fails', async () => {
    api.removeFolder.mockRejectedValue('database is locked');
    const t = host();
    await makeHomeFlows(t.h).confirmStopProtecting(folder());
    await t.confirms[0].onYes();
    expect(t.events).toEqual(['confirm']);
  });
});
