// The built page inside a stand-in shell: a bridge object injected before
// the page's script, answering from a small table and recording every call.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, openPage, serveDist, type Browser, type Served } from './harness';

let server: Served;
let browser: Browser;

beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// Runs in the page before its script. `failFirst` names commands whose first
// call fails with the text "database is locked".
function bridgeScript(opts: { failFirst?: string[]; onboarded?: boolean; folders?: number } = {}) {
  return `(() => {
    const failFirst = new Set(${JSON.stringify(opts.failFirst ?? [])});
    const calls = [];
    const handlers = {};
    let onboarded = ${JSON.stringify(opts.onboarded ?? true)};
    const folders = Array.from({ length: ${opts.folders ?? 1} }, (_, i) => ({
      id: i + 1, path: '/home/ana/Work/Project ' + (i + 1), label: null, mode: 'continuous', autoIntervalSecs: 600,
      createdAt: 0, lastSnapshotAt: null, snapshotCount: 0, paused: false, exists: true,
    }));
    const answers = {
      list_folders: () => folders,
      get_onboarded: () => onboarded,
      set_onboarded: (a) => { onboarded = a.done; return null; },
      list_snapshots: () => [],
      list_files: () => [],
      snapshot_now: () => { throw 'the folder isn\\u2019t there any more \\u2014 was it moved or renamed?'; },
      'plugin:window|start_dragging': () => null,
    };
    window.__calls = calls;
    window.__emit = (name) => (handlers[name] || []).forEach((h) => h(null));
    window.__MORROWEN_BRIDGE__ = {
      invoke: async (name, args) => {
        calls.push([name, args]);
        if (failFirst.delete(name)) throw 'database is locked';
        const f = answers[name];
        if (!f) throw 'Command ' + name + ' not found';
        return JSON.parse(JSON.stringify(f(args)));
      },
      listen: async (name, handler) => {
        (handlers[name] = handlers[name] || []).push(handler);
        return () => { handlers[name] = handlers[name].filter((h) => h !== handler); };
      },
    };
  })();`;
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as { __calls: [string, unknown][] }).__calls);
const names = async (page: Page) => (await calls(page)).map(([n]) => n);

describe('inside the shell', () => {
  it('shows a failed first load with its text, and a retry that recovers', async () => {
    const { page, errors } = await openPage(browser, `${server.url}/?onboard=1&folder=1`, {
      init: bridgeScript({ failFirst: ['list_folders'] }),
    });
    const failed = page.locator('.load-failed');
    await failed.waitFor();
    expect(await failed.locator('p').textContent()).toBe('database is locked');
    await failed.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.folder-card').waitFor();
    // Query parameters do nothing inside the shell: no onboarding, no folder opened.
    expect(await page.locator('.folder-card .name').textContent()).toBe('Project 1');
    expect(await page.locator('.folder-card .path').textContent()).toBe('~/Work/Project 1');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('repairs the onboarded flag when folders exist, and shows the home screen', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript({ onboarded: false }) });
    await page.locator('.folder-card').waitFor();
    const set = (await calls(page)).filter(([n]) => n === 'set_onboarded');
    expect(set).toEqual([['set_onboarded', { done: true }]]);
    await page.close();
  });

  it('opens the quick save on "quick-snapshot" and reports the core’s refusal', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript({ folders: 2 }) });
    await page.locator('.folder-card').first().waitFor();
    await page.evaluate(() => (window as unknown as { __emit: (n: string) => void }).__emit('quick-snapshot'));
    const input = page.locator('.quick .big-input');
    await input.waitFor();
    expect(await page.locator('.quick select').inputValue()).toBe('1');
    await input.fill('x');
    await input.press('Enter');
    const toast = page.locator('.toast');
    await toast.waitFor();
    expect(await toast.locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Couldn’t save a moment');
    expect(await toast.locator('.sub').textContent()).toBe('the folder isn’t there any more — was it moved or renamed?');
    expect((await calls(page)).find(([n]) => n === 'snapshot_now')).toEqual(['snapshot_now', { folderId: 1, label: 'x' }]);
    await page.close();
  });

  it('reloads the folder list on "moments-changed"', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript() });
    await page.locator('.folder-card').waitFor();
    const before = (await names(page)).filter((n) => n === 'list_folders').length;
    await page.evaluate(() => (window as unknown as { __emit: (n: string) => void }).__emit('moments-changed'));
    await expect.poll(async () => (await names(page)).filter((n) => n === 'list_folders').length).toBe(before + 1);
    await page.close();
  });

  it('drags the window from the title bar’s empty parts, not from its buttons', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript() });
    await page.locator('.folder-card').waitFor();
    const drags = async () => (await names(page)).filter((n) => n === 'plugin:window|start_dragging').length;
    await page.locator('.titlebar .spacer').click();
    await page.locator('.titlebar .brand-name').click();
    expect(await drags()).toBe(2);
    await page.getByTitle('How Morrowen works').click();
    await page.keyboard.press('Escape');
    expect(await drags()).toBe(2);
    await page.close();
  });

  it('ignores the preview shortcut inside the shell', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript() });
    await page.locator('.folder-card').waitFor();
    await page.keyboard.press('Meta+Shift+M');
    await page.waitForTimeout(200);
    expect(await page.locator('.quick').count()).toBe(0);
    await page.close();
  });
});
