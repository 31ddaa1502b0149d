import { afterEach, describe, expect, it, vi } from 'vitest';

type Call = { name: string; args: Record<string, unknown> };

// backend.ts decides once, at load, whether it runs inside the shell, so
// every test loads a fresh copy with the window it wants.
async function loadInsideShell(answer: (c: Call) => unknown) {
  const calls: Call[] = [];
  const listeners: Array<{ name: string; unlistened: boolean }> = [];
  const bridge = {
    invoke: async (name: string, args: Record<string, unknown>) => {
      calls.push({ name, args });
      return answer({ name, args });
    },
    listen: async (name: string, handler: (p: unknown) => void) => {
      const l = { name, unlistened: false };
      listeners.push(l);
      handler(null);
      return () => {
        l.unlistened = true;
      };
    },
  };
  vi.resetModules();
  vi.stubGlobal('window', { __MORROWEN_BRIDGE__: bridge });
  const mod = await import('../src/backend');
  return { mod, calls, listeners };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('inside the shell', () => {
  it('sends every command over the bridge with its exact argument keys', async () => {
    const { mod, calls } = await loadInsideShell(() => null);
    const { api } = mod;
    const settings = { debounceSecs: 30, defaultIntervalSecs: 600, exclusions: [], retentionKeepDays: 7, retentionDailyDays: 90 };
    await api.listFolders();
    await api.inspectFolder('/p');
    await api.suggestedFolders();
    await api.getOnboarded();
    await api.setOnboarded(true);
    await api.addFolder('/p', null, 'continuous');
    await api.removeFolder(1);
    await api.setFolderMode(1, 'manual');
    await api.setFolderPaused(1, true);
    await api.snapshotNow(1, 'x');
    await api.listSnapshots(1);
    await api.setPinned(2, false);
    await api.diffSnapshots(3, 4);
    await api.listFiles(1);
    await api.fileHistory(1, 'a/b');
    await api.restoreFileReplace(2, 'a/b');
    await api.restoreFolder(2);
    await api.rewindFolder(2);
    await api.getThumbnail('h');
    await api.getText('h');
    await api.getSettings();
    await api.setSettings(settings);
    await api.pruneNow();
    await api.storageUsage();
    expect(calls).toEqual([
      { name: 'list_folders', args: {} },
      { name: 'inspect_folder', args: { path: '/p' } },
      { name: 'suggested_folders', args: {} },
      { name: 'get_onboarded', args: {} },
      { name: 'set_onboarded', args: { done: true } },
      { name: 'add_folder', args: { path: '/p', label: null, mode: 'continuous' } },
      { name: 'remove_folder', args: { id: 1 } },
      { name: 'set_folder_mode', args: { id: 1, mode: 'manual' } },
      { name: 'set_folder_paused', args: { id: 1, paused: true } },
      { name: 'snapshot_now', args: { folderId: 1, label: 'x' } },
      { name: 'list_snapshots', args: { folderId: 1 } },
      { name: 'set_pinned', args: { snapshotId: 2, pinned: false } },
      { name: 'diff_snapshots', args: { older: 3, newer: 4 } },
      { name: 'list_files', args: { folderId: 1 } },
      { name: 'file_history', args: { folderId: 1, path: 'a/b' } },
      { name: 'restore_file_replace', args: { snapshotId: 2, path: 'a/b' } },
      { name: 'restore_folder', args: { snapshotId: 2 } },
      { name: 'rewind_folder', args: { snapshotId: 2 } },
      { name: 'get_thumbnail', args: { hash: 'h' } },
      { name: 'get_text', args: { hash: 'h' } },
      { name: 'get_settings', args: {} },
      { name: 'set_settings', args: { settings } },
      { name: 'prune_now', args: {} },
      { name: 'storage_usage', args: {} },
    ]);
  });

  it('rejects with the core error text as a string', async () => {
    const { mod } = await loadInsideShell(() => {
      throw 'that moment no longer exists';
    });
    await expect(mod.api.rewindFolder(5)).rejects.toBe('that moment no longer exists');
    expect(mod.insideShell).toBe(true);
    expect(mod.previewParams.toString()).toBe('');
  });

  it('turns an Error from the bridge into its message', async () => {
    const { mod } = await loadInsideShell(() => {
      throw new Error('Command nope not found');
    });
    await expect(mod.callBackend('nope')).rejects.toBe('Command nope not found');
  });

  it('opens the folder chooser with its title and treats non-strings as cancelled', async () => {
    let reply: unknown = '/Users/ana/Site';
    const { mod, calls } = await loadInsideShell(() => reply);
    expect(await mod.chooseFolder()).toBe('/Users/ana/Site');
    expect(calls[0]).toEqual({ name: 'plugin:dialog|open_folder', args: { title: 'Choose a folder for Morrowen to protect' } });
    for (reply of [null, ['/a'], 7]) expect(await mod.chooseFolder()).toBeNull();
  });

  it('drives the login item through the autostart commands', async () => {
    const { mod, calls } = await loadInsideShell(({ name }) => (name === 'plugin:autostart|is_enabled' ? true : null));
    expect(await mod.loginItemApi.isEnabled()).toBe(true);
    await mod.loginItemApi.set(true);
    await mod.loginItemApi.set(false);
    expect(calls.map((c) => c.name)).toEqual([
      'plugin:autostart|is_enabled',
      'plugin:autostart|enable',
      'plugin:autostart|disable',
    ]);
  });

  it('subscribes to events through the bridge', async () => {
    const { mod, listeners } = await loadInsideShell(() => null);
    let heard = 0;
    const un = await mod.listenEvent('moments-changed', () => heard++);
    expect(heard).toBe(1);
    un();
    expect(listeners).toEqual([{ name: 'moments-changed', unlistened: true }]);
  });
});

describe('in a plain browser', () => {
  it('answers from the demo backend and rejects with text', async () => {
    vi.resetModules();
    vi.stubGlobal('window', {});
    vi.stubGlobal('location', { search: '?onboard=1&theme=light' });
    const mod = await import('../src/backend');
    expect(mod.insideShell).toBe(false);
    expect(mod.previewParams.get('theme')).toBe('light');
    expect(await mod.api.getOnboarded()).toBe(false);
    expect(await mod.api.listFolders()).toEqual([]);
    await expect(mod.callBackend('nope')).rejects.toBe('mock: no handler for nope');
    expect(await mod.chooseFolder()).toBeNull();
    expect(await mod.loginItemApi.isEnabled()).toBe(false);
    await mod.loginItemApi.set(true);
    expect(await mod.loginItemApi.isEnabled()).toBe(true);
  });
});
