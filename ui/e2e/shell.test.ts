// The built page inside a stand-in shell: a bridge object injected before
// the page's script, answering from a small table and recording every call.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hitAtCentre, launch, openPage, overlapping, serveDist, settle, SMALLEST, type Browser, type Served } from './harness';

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
// call fails with the text "database is locked". `prelude` runs first and
// `extra` adds or replaces answers (an object literal that can use what the
// prelude and the script declare: \`folders\`, \`moment\`); an answer of the
// form { delay, value } arrives after that many milliseconds.
function bridgeScript(
  opts: { failFirst?: string[]; onboarded?: boolean; folders?: number; prelude?: string; extra?: string } = {},
) {
  return `(() => {
    const failFirst = new Set(${JSON.stringify(opts.failFirst ?? [])});
    const calls = [];
    const handlers = {};
    let onboarded = ${JSON.stringify(opts.onboarded ?? true)};
    const folders = Array.from({ length: ${opts.folders ?? 1} }, (_, i) => ({
      id: i + 1, path: '/home/ana/Work/Project ' + (i + 1), label: null, mode: 'continuous', autoIntervalSecs: 600,
      createdAt: 0, lastSnapshotAt: null, snapshotCount: 0, paused: false, exists: true,
    }));
    const moment = (id, hoursAgo) => ({ id, folderId: 1, takenAt: Date.now() - hoursAgo * 3600000, label: null,
      kind: 'auto', totalBytes: 100, fileCount: 2, pinned: false, summary: '1 edited', changed: 1, bytesDelta: 0 });
    ${opts.prelude ?? ''}
    const answers = {
      list_folders: () => folders,
      get_onboarded: () => onboarded,
      set_onboarded: (a) => { onboarded = a.done; return null; },
      list_snapshots: () => [],
      list_files: () => [],
      snapshot_now: () => { throw 'the folder isn\\u2019t there any more \\u2014 was it moved or renamed?'; },
      'plugin:window|start_dragging': () => null,
      ...(${opts.extra ?? '{}'}),
    };
    window.__calls = calls;
    window.__emit = (name) => (handlers[name] || []).forEach((h) => h(null));
    window.__MORROWEN_BRIDGE__ = {
      invoke: async (name, args) => {
        calls.push([name, args]);
        if (failFirst.delete(name)) throw 'database is locked';
        const f = answers[name];
        if (!f) throw 'Command ' + name + ' not found';
        let answer = f(args);
        if (answer && typeof answer === 'object' && 'delay' in answer) {
          await new Promise((ok) => setTimeout(ok, answer.delay));
          answer = answer.value;
        }
        return JSON.parse(JSON.stringify(answer));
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

  it('opens the quick save of "quick-snapshot" over the help, and Escape in it leaves the help open', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript({ folders: 2 }) });
    await page.getByTitle('How Morrowen works').click();
    await page.locator('.help-list').waitFor();
    await page.evaluate(() => (window as unknown as { __emit: (n: string) => void }).__emit('quick-snapshot'));
    const input = page.locator('.quick .big-input');
    await input.waitFor();
    await settle(page);
    expect(await hitAtCentre(input)).toEqual([true]);
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    await input.press('Escape');
    await page.locator('.quick').waitFor({ state: 'detached' });
    expect(await page.locator('.help-list').count()).toBe(1);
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
    await page.keyboard.press('Control+Shift+M');
    await page.waitForTimeout(200);
    expect(await page.locator('.quick').count()).toBe(0);
    await page.close();
  });
});

const emit = (page: Page, name: string) =>
  page.evaluate((n) => (window as unknown as { __emit: (n: string) => void }).__emit(n), name);
const count = async (page: Page, name: string) => (await names(page)).filter((n) => n === name).length;

// The core's side of a first run: two suggestions, the one named Slow checked
// slowly; an add that answers the folder or fails with `failure`.
const onboardingAnswers = (failure?: string) => `{
  suggested_folders: () => ['/home/ana/Slow', '/home/ana/Quick'],
  inspect_folder: (a) => ({ delay: a.path.endsWith('Slow') ? 600 : 30, value: { path: a.path,
    name: a.path.split('/').pop(), ok: true, reason: null, files: 12, bytes: 3000, capped: false } }),
  'plugin:autostart|enable': () => null,
  'plugin:autostart|disable': () => null,
  add_folder: (a) => {
    ${failure === undefined ? '' : `throw ${JSON.stringify(failure)};`}
    const f = { id: 50, path: a.path, label: null, mode: a.mode, autoIntervalSecs: 600, createdAt: 0,
      lastSnapshotAt: Date.now(), snapshotCount: 1, paused: false, exists: true };
    folders.push(f);
    return f;
  },
}`;

describe('inside the shell: first run', () => {
  it('opens a quick save asked for during the onboarding only once the onboarding has finished', async () => {
    const { page, errors } = await openPage(browser, server.url, {
      init: bridgeScript({ onboarded: false, folders: 0, extra: onboardingAnswers() }),
    });
    await page.getByText('Never lose a version of your work').waitFor();
    await emit(page, 'quick-snapshot');
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.locator('.choice', { hasText: 'Quick' }).click();
    await page.locator('.check-line .good').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Protect Quick' }).click();
    await page.getByText('Quick is protected').waitFor();
    expect(await page.locator('.quick').count()).toBe(0);
    await page.getByRole('button', { name: 'Open my timeline' }).click();
    await page.locator('.title-stack .t', { hasText: 'Quick' }).waitFor();
    // Now it shows, preset to the folder that the onboarding opened.
    await page.locator('.quick .big-input').waitFor();
    expect(await page.locator('.quick .folder').textContent()).toBe('Quick');
    expect(await names(page)).toContain('plugin:autostart|enable');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('keeps the check that answers last when two folders are looked at together', async () => {
    const { page } = await openPage(browser, server.url, {
      init: bridgeScript({ onboarded: false, folders: 0, extra: onboardingAnswers() }),
    });
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.locator('.choice', { hasText: 'Slow' }).click();
    await page.locator('.choice', { hasText: 'Quick' }).click();
    const line = page.locator('.check-line');
    await expect.poll(() => line.textContent()).toBe('Quick · 12 files · 2.9 KB');
    await expect.poll(() => line.textContent(), { timeout: 3000 }).toBe('Slow · 12 files · 2.9 KB');
    expect(await page.locator('.choice.active .c-t').allTextContents()).toEqual(['Slow']);
    expect(await line.locator('.spinner').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Continue' }).isEnabled()).toBe(true);
    await page.close();
  });

  it('after a failed add, "Pick another folder" returns to the folder step with the check kept', async () => {
    const refusal = 'That’s the whole disk. Pick a folder you work in.';
    const { page } = await openPage(browser, server.url, {
      init: bridgeScript({ onboarded: false, folders: 0, extra: onboardingAnswers(refusal) }),
    });
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.locator('.choice', { hasText: 'Quick' }).click();
    await page.locator('.check-line .good').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Protect Quick' }).click();
    await page.getByText('That didn’t work').waitFor();
    expect(await page.locator('.ob-card .lede').textContent()).toBe(refusal);
    expect(await page.locator('.big-state.bad').textContent()).toBe('!');
    await page.getByRole('button', { name: 'Pick another folder' }).click();
    await page.getByText('Which folder should Morrowen protect?').waitFor();
    expect(await page.locator('.check-line').textContent()).toBe('Quick · 12 files · 2.9 KB');
    expect(await page.locator('.choice.active .c-t').allTextContents()).toEqual(['Quick']);
    expect(await page.getByRole('button', { name: 'Continue' }).isEnabled()).toBe(true);
    expect(await page.locator('.folder-card, .titlebar .title-stack').count()).toBe(0);
    await page.close();
  });
});

describe('inside the shell: a folder', () => {
  it('without moments shows only the selected "Now" row, zero counts and no go-back bar', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript() });
    const card = page.locator('.folder-card');
    await card.waitFor();
    expect(await card.locator('.meta').textContent()).toBe('0 moments');
    await card.click();
    await page.locator('.tl-row.now').waitFor();
    expect(await page.locator('.tl-row').count()).toBe(1);
    expect(await page.locator('.tl-row.now.selected').count()).toBe(1);
    const heads = page.locator('.pane-head');
    expect(await heads.nth(0).textContent()).toBe('When it changed0 moments');
    expect(await heads.nth(1).textContent()).toBe('In this folder');
    await page.getByText('Pick a moment on the left').waitFor();
    expect(await page.locator('.go-bar').count()).toBe(0);
    await page.close();
  });

  it('reloads the folder list and the open folder’s moments once on "moments-changed"', async () => {
    const { page } = await openPage(browser, server.url, { init: bridgeScript() });
    await page.locator('.folder-card').click();
    await page.locator('.tl-row.now').waitFor();
    const folders = await count(page, 'list_folders');
    const moments = await count(page, 'list_snapshots');
    await emit(page, 'moments-changed');
    await expect.poll(() => count(page, 'list_snapshots')).toBe(moments + 1);
    await page.waitForTimeout(300);
    expect(await count(page, 'list_folders')).toBe(folders + 1);
    expect(await count(page, 'list_snapshots')).toBe(moments + 1);
    await page.close();
  });

  it('compares nothing for the newest moment, and selects nothing once the selected moment is gone', async () => {
    const { page } = await openPage(browser, server.url, {
      init: bridgeScript({
        prelude: 'let moments = [moment(3, 1), moment(2, 2), moment(1, 3)]; window.__drop = (id) => { moments = moments.filter((m) => m.id !== id); };',
        extra: `{
          list_snapshots: () => moments,
          diff_snapshots: (a) => ({ older: a.older, newer: a.newer, added: [], removed: [], modified: [], moved: [], sizeDelta: 0 }),
        }`,
      }),
    });
    await page.locator('.folder-card').click();
    await page.locator('.tl-row[data-moment-id="3"]').click();
    await page.getByText('This is the latest moment').waitFor();
    await page.waitForTimeout(200);
    expect(await count(page, 'diff_snapshots')).toBe(0);
    expect(await page.locator('.go-bar').count()).toBe(0);

    await page.locator('.tl-row[data-moment-id="1"]').click();
    await page.getByText('Nothing would change').waitFor();
    expect(await count(page, 'diff_snapshots')).toBe(1);

    // Thinned away in the background: no row is selected, not even "Now".
    await page.evaluate(() => (window as unknown as { __drop: (id: number) => void }).__drop(1));
    await emit(page, 'moments-changed');
    await page.locator('.tl-row[data-moment-id="1"]').waitFor({ state: 'detached' });
    expect(await page.locator('.tl-row.selected').count()).toBe(0);
    await page.getByText('Pick a moment on the left').waitFor();
    expect(await page.locator('.go-bar').count()).toBe(0);
    await page.close();
  });

  it('names files that could not be written, and keeps those toasts until dismissed', async () => {
    const { page } = await openPage(browser, 'about:blank', {
      init: bridgeScript({
        prelude: 'const moments = [moment(2, 1), moment(1, 30)];',
        extra: `{
          list_snapshots: () => moments,
          diff_snapshots: (a) => ({ older: a.older, newer: a.newer, added: [], removed: [], modified: [], moved: [], sizeDelta: 0 }),
          restore_folder: () => ({ path: '/home/ana/Work/Project 1 (Morrowen copy, 2024-06-15 12.00)', overwritten: false,
            failed: ['a.txt', 'd/b.txt'] }),
          rewind_folder: (a) => (a.snapshotId === 1 ? { preId: 9, failed: ['a/one.txt', 'two.txt', 'b/c/three.txt'] }
            : { preId: 10, failed: ['x/y.txt'] }),
        }`,
      }),
    });
    await page.clock.install();
    await page.goto(server.url);
    await page.locator('.folder-card').click();
    await page.locator('.tl-row[data-moment-id="1"]').click();
    const toast = page.locator('.toast');
    const msg = () => toast.locator('.msg').evaluate((e) => e.firstChild?.textContent);

    await page.getByRole('button', { name: 'Save a copy instead' }).click();
    await expect.poll(msg).toBe('Saved a copy, missing 2 files');
    expect(await toast.locator('.sub').textContent()).toBe(
      '~/Work/Project 1 (Morrowen copy, 2024-06-15 12.00) — couldn’t write a.txt, b.txt.',
    );
    await page.clock.runFor(12_000);
    expect(await msg()).toBe('Saved a copy, missing 2 files');

    const go = page.locator('.go-bar .btn.primary');
    const when = (await go.textContent())!.replace(/^Go back to /, '');
    await go.click();
    await page.getByRole('button', { name: 'Go back', exact: true }).click();
    await expect.poll(msg).toBe(`Mostly back at ${when} — 3 files couldn’t be put back.`);
    expect(await toast.locator('.sub').textContent()).toBe(
      'one.txt, two.txt and 1 more may be open or locked. Close it and go back again, or Undo.',
    );
    await page.clock.runFor(12_000);
    expect(await msg()).toMatch(/^Mostly back at /);
    // Even this long toast leaves the go-back bar free, in the smallest window too.
    for (const size of [SMALLEST, { width: 1180, height: 760 }]) {
      await page.setViewportSize(size);
      await page.locator('.tl-row[data-moment-id="1"]').click();
      await page.locator('.go-bar').waitFor();
      await settle(page);
      expect(await overlapping(page, '.toast', ['.go-bar', '.card.window'])).toEqual([]);
      expect(await hitAtCentre(page.locator('.go-bar button'))).toEqual([true, true, true]);
    }

    await toast.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(msg).toBe('Undone, except 1 file');
    expect(await toast.locator('.sub').textContent()).toBe('y.txt');
    const rewinds = (await calls(page)).filter(([n]) => n === 'rewind_folder').map(([, a]) => a);
    expect(rewinds).toEqual([{ snapshotId: 1 }, { snapshotId: 9 }]);
    await page.close();
  });
});
