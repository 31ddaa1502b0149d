// The built page on the real core: morrowen-harness runs the engine on a
// throwaway home folder and the page talks to it through a bridge injected
// before its script, as inside the shell. One folder of real files goes
// through the whole life of a user's day: first look, a named moment, an
// edit that becomes an automatic moment, going back and Undo, a file put back
// from the Files tab with its text and thumbnail, and forgetting the folder.
// Every step also checks the files on disk. Screenshots go to e2e/.out/.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE_SCRIPT, CoreHarness, findHarness, twoColourPng } from './coreHarness';
import { launch, OUT, openPage, serveDist, type Browser, type Served } from './harness';
import type { Folder, Settings, Snapshot } from '../src/types';

const harness = findHarness();
const CI = process.env.CI === 'true';

const NOTES_V1 = '# Client notes\n\n- call on Monday\n- send the quote\n';
const NOTES_V2 = '# Client notes\n\n- call on Tuesday\n- send the quote\n- the rewrite starts today\n';
const TODO = 'buy paper\n';
const BRIEF = 'Brief, first draft\n';
const DRAFT = 'A new opening paragraph.\n';
const RED = [220, 30, 40];
const BLUE = [20, 60, 200];
const MOMENT_NAME = 'before the rewrite';

// Where the real user's data would be: it must not appear because of this test.
const realData = join(homedir(), '.morrowen');
const realDataExisted = existsSync(realData);

// Skipped only when nobody asked for it: no binary, no MORROWEN_HARNESS, not on CI.
describe.skipIf(harness.path === null && !CI && !process.env.MORROWEN_HARNESS)('the page on the real core', () => {
  let core: CoreHarness | undefined;
  let server: Served | undefined;
  let browser: Browser | undefined;
  let page: Page;
  let errors: string[];
  let folder: string;

  const file = (rel: string) => join(folder, rel);
  const read = (rel: string) => readFileSync(file(rel), 'utf8');
  // Finite animations (the fade of a new step, the toast's slide) are run to their end first.
  const shot = (name: string) => page.screenshot({ path: join(OUT, `core-${name}.png`), animations: 'disabled' });
  const toast = () => page.locator('.toast');
  const dialog = () => page.locator('.backdrop .dialog');
  const row = (title: string) => page.locator('.tl-row', { has: page.locator('.t', { hasText: title }) });
  const failedCalls = () => core!.calls.filter((c) => !c.ok).map((c) => `${c.name}: ${c.answer}`);
  const folders = () => core!.call<Folder[]>('list_folders');

  beforeAll(async () => {
    if (harness.path === null) {
      throw new Error(
        `morrowen-harness not found (looked at ${harness.tried.join(', ')}): build it with ` +
          '`ninja -C build morrowen-harness` or point MORROWEN_HARNESS at it',
      );
    }
    mkdirSync(OUT, { recursive: true });
    core = await CoreHarness.start(harness.path);

    // Automatic moments after 5 quiet seconds (the shortest the core allows) instead of 30.
    const settings = await core.call<Settings>('get_settings');
    await core.call('set_settings', { settings: { ...settings, debounceSecs: 5 } });

    // The folder to protect, and a Documents folder for the suggestions.
    mkdirSync(join(core.home, 'Documents'));
    folder = join(core.home, 'Work', 'Client Notes');
    mkdirSync(join(folder, 'docs'), { recursive: true });
    writeFileSync(file('notes.md'), NOTES_V1);
    writeFileSync(file('todo.txt'), TODO);
    writeFileSync(file('docs/brief.txt'), BRIEF);
    writeFileSync(file('picture.png'), twoColourPng(16, 12, RED, BLUE));

    server = await serveDist();
    browser = await launch();
    await core.connect(browser.context);
    ({ page, errors } = await openPage(browser, server.url, { init: BRIDGE_SCRIPT }));
  });

  afterAll(async () => {
    // The harness first: it must end even when the browser fails to close.
    await core?.stop();
    await browser?.close().catch(() => {});
    await server?.close().catch(() => {});
    if (core) expect(existsSync(core.home), 'the throwaway home is removed').toBe(false);
    if (!realDataExisted) expect(existsSync(realData), `${realData} was created`).toBe(false);
  });

  it('onboards with the folder the chooser picks, and the core takes its first look', async () => {
    await page.getByText('Never lose a version of your work').waitFor();
    await page.getByRole('button', { name: 'Get started' }).click();

    // The suggestions come from the throwaway home.
    await page.getByText('Which folder should Morrowen protect?').waitFor();
    await page.locator('.choice', { hasText: 'Documents' }).waitFor();
    expect(await page.locator('.choice:not(.dashed) .c-d').allTextContents()).toEqual([join(core!.home, 'Documents')]);

    // "Another folder…": the shell's chooser answers the test's folder.
    core!.shell.chosenFolder = folder;
    await page.locator('.choice.dashed').click();
    const line = page.locator('.check-line .good');
    await line.waitFor();
    const bytes = NOTES_V1.length + TODO.length + BRIEF.length + readFileSync(file('picture.png')).length;
    expect(await line.textContent()).toBe(`Client Notes · 4 files · ${bytes} bytes`);
    await shot('onboarding-folder');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('When should it save a moment?').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Good to know').waitFor();
    await page.getByRole('button', { name: 'Protect Client Notes' }).click();

    await page.getByText('Client Notes is protected').waitFor({ timeout: 20_000 });
    expect(core!.shell.loginItem).toBe(true);
    await shot('onboarding-done');
    await page.getByRole('button', { name: 'Open my timeline' }).click();

    await page.locator('.title-stack .t', { hasText: 'Client Notes' }).waitFor();
    await row('First look · 4 files').waitFor();
    expect(await page.locator('.mode-select').inputValue()).toBe('continuous');

    // The core agrees.
    const [f] = await folders();
    expect(f).toMatchObject({ path: folder, mode: 'continuous', snapshotCount: 1, paused: false, exists: true });
    expect(await core!.call('get_onboarded')).toBe(true);
    expect(failedCalls()).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('saves a named moment; an edit on disk becomes an automatic moment with its changes', async () => {
    await page.getByTitle('Save a moment now (Ctrl+Shift+M)').click();
    const input = page.locator('.quick .big-input');
    await input.waitFor();
    expect(await page.locator('.quick .folder').textContent()).toBe('Client Notes');
    await input.fill(`  ${MOMENT_NAME}  `);
    await shot('quick-save');
    await input.press('Enter');
    await toast().getByText(`Saved “${MOMENT_NAME}”`).waitFor();
    const named = row(`“${MOMENT_NAME}”`);
    await named.waitFor();
    expect(await named.locator('.s').textContent()).toBe('No changes');

    // Edit one file, add one, delete one: the watcher's automatic moment
    // reaches the page by its own refresh (automatic moments send no event).
    writeFileSync(file('notes.md'), NOTES_V2);
    writeFileSync(file('draft.txt'), DRAFT);
    rmSync(file('todo.txt'));
    const auto = row('3 files changed');
    await auto.waitFor({ timeout: 45_000 });
    const moments = await core!.call<Snapshot[]>('list_snapshots', { folderId: 1 });
    expect(moments.map((m) => [m.kind, m.label])).toEqual([
      ['auto', null],
      ['manual', MOMENT_NAME],
      ['manual', null],
    ]);
    expect(await page.locator('.pane-head .muted').first().textContent()).toBe('3 moments');

    // What going back to the named moment would change.
    await named.click();
    await page.locator('.change-row').nth(2).waitFor();
    const grew = NOTES_V2.length - NOTES_V1.length;
    expect(await page.locator('.change-row').allTextContents()).toEqual([
      'draft.txtgoes away',
      `notes.mdchanges ${grew} bytes`,
      'todo.txtcomes back',
    ]);
    expect(await page.locator('.preview-folder').textContent()).toBe('Client Notes· 3 files would change');
    await shot('timeline');

    // From here on only the user saves moments, so nothing moves under the test.
    await page.locator('.mode-select').selectOption('manual');
    await expect.poll(async () => (await folders())[0].mode, { timeout: 10_000 }).toBe('manual');
    await expect.poll(() => page.locator('.mode-select').inputValue()).toBe('manual');
    expect(failedCalls()).toEqual([]);
    expect(errors).toEqual([]);
  }, 90_000);

  it('saves a copy of the named moment beside the folder, leaving the folder alone', async () => {
    await row(`“${MOMENT_NAME}”`).click();
    await page.locator('.go-bar').getByRole('button', { name: 'Save a copy instead' }).click();
    await toast().getByText('Saved a copy of the folder').waitFor({ timeout: 20_000 });
    const sub = (await toast().locator('.sub').textContent())!;
    const suffix = ' — your files weren’t touched.';
    expect(sub.endsWith(suffix), sub).toBe(true);
    const copy = sub.slice(0, -suffix.length);
    expect(copy.startsWith(`${join(core!.home, 'Work', 'Client Notes')} (Morrowen copy, `), copy).toBe(true);
    expect(readFileSync(join(copy, 'notes.md'), 'utf8')).toBe(NOTES_V1);
    expect(readFileSync(join(copy, 'todo.txt'), 'utf8')).toBe(TODO);
    expect(readFileSync(join(copy, 'docs/brief.txt'), 'utf8')).toBe(BRIEF);
    expect(readFileSync(join(copy, 'picture.png'))).toEqual(readFileSync(file('picture.png')));
    expect(existsSync(join(copy, 'draft.txt'))).toBe(false);
    expect(read('notes.md')).toBe(NOTES_V2);
    expect(await page.locator('.pane-head .muted').first().textContent()).toBe('3 moments');
    expect(failedCalls()).toEqual([]);
  });

  it('goes back to the named moment on disk, and Undo brings the edit back', async () => {
    await row(`“${MOMENT_NAME}”`).click();
    const go = page.locator('.go-bar .btn.primary');
    const label = (await go.textContent())!;
    expect(label).toMatch(/^Go back to (today|yesterday) at \d{1,2}:\d\d [AP]M$/);
    await go.click();
    expect(await dialog().locator('h2').textContent()).toBe(`${label}?`);
    await dialog().getByRole('button', { name: 'Go back', exact: true }).click();

    await toast().getByText(/^Your folder is back at (today|yesterday) at /).waitFor({ timeout: 20_000 });
    expect(read('notes.md')).toBe(NOTES_V1);
    expect(read('todo.txt')).toBe(TODO);
    expect(existsSync(file('draft.txt'))).toBe(false);
    expect(read('docs/brief.txt')).toBe(BRIEF);
    await row('Went back').waitFor();
    await row('Before going back').waitFor();
    expect(await page.locator('.tl-row.now.selected').count()).toBe(1);
    await shot('gone-back');

    await toast().getByRole('button', { name: 'Undo' }).click();
    await toast().getByText('Undone — the folder is back to how it was.').waitFor({ timeout: 20_000 });
    expect(read('notes.md')).toBe(NOTES_V2);
    expect(read('draft.txt')).toBe(DRAFT);
    expect(existsSync(file('todo.txt'))).toBe(false);
    await expect.poll(() => page.locator('.tl-row', { hasText: 'Went back' }).count()).toBe(2);
    const kinds = (await core!.call<Snapshot[]>('list_snapshots', { folderId: 1 })).map((m) => m.kind);
    expect(kinds).toEqual(['rewind', 'pre-restore', 'rewind', 'pre-restore', 'auto', 'manual', 'manual']);
    expect(failedCalls()).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('shows texts and a picture’s thumbnail in the Files tab, and puts one file back', async () => {
    await page.locator('.segmented button', { hasText: 'Files' }).click();
    await page.locator('.file-row').nth(4).waitFor();
    expect(await page.locator('.file-row').evaluateAll((rs) => rs.map((r) => r.getAttribute('data-path')))).toEqual(
      expect.arrayContaining(['docs/brief.txt', 'draft.txt', 'notes.md', 'picture.png', 'todo.txt']),
    );
    expect(await page.locator('.file-row').count()).toBe(5);
    expect(await page.locator('.file-row[data-path="todo.txt"] .pill').textContent()).toBe('Deleted');

    // notes.md: the newest version shows the edited text.
    await page.locator('.file-row[data-path="notes.md"]').click();
    await page.locator('.v-name', { hasText: 'notes.md' }).waitFor();
    const versions = page.locator('.ver-row');
    await versions.nth(1).waitFor();
    expect(await versions.first().locator('.pill').textContent()).toBe('Now');
    const text = () => page.locator('.code .tx').allTextContents();
    await expect.poll(text).toEqual(NOTES_V2.split('\n'));
    await shot('files-text');

    // Compared with the oldest version: removed lines first.
    const oldest = versions.last();
    await oldest.locator('button[title="Compare with the selected version"]').click();
    await page.locator('.compare-head').waitFor();
    // The comparison's lines come once both texts have arrived, after its head.
    const lines = () =>
      page
        .locator('.code .ln')
        .evaluateAll((ls) => ls.map((l) => `${l.classList[1]} ${l.querySelector('.tx')?.textContent}`));
    await expect.poll(lines).toEqual([
      'same # Client notes',
      'same ',
      'del - call on Monday',
      'add - call on Tuesday',
      'same - send the quote',
      'add - the rewrite starts today',
      'same ',
    ]);
    await shot('files-compare');
    await page.locator('.pane-head button.link', { hasText: 'Stop comparing' }).click();

    // Put the oldest version back: the file on disk and the preview follow.
    await oldest.locator('button[title="Put this version back"]').click();
    const question = (await dialog().locator('h2').textContent())!;
    const ago = /^Put back notes\.md from (just now|\d+ min ago)\?$/.exec(question)?.[1];
    expect(ago, question).toBeDefined();
    await dialog().getByRole('button', { name: 'Put it back' }).click();
    await toast().getByText(`notes.md is back to ${ago}.`).waitFor({ timeout: 20_000 });
    expect(read('notes.md')).toBe(NOTES_V1);
    expect(read('draft.txt')).toBe(DRAFT);
    await expect.poll(text).toEqual(NOTES_V1.split('\n'));
    expect(await versions.first().locator('.pill').textContent()).toBe('Now');

    // picture.png: the core's 256-pixel thumbnail of the 16 × 12 picture, red left, blue right.
    await page.locator('.file-row[data-path="picture.png"]').click();
    const img = page.locator('.img-view img');
    await img.waitFor();
    expect(await img.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    const pixels = await img.evaluate(async (el: HTMLImageElement) => {
      await el.decode();
      const c = document.createElement('canvas');
      c.width = el.naturalWidth;
      c.height = el.naturalHeight;
      const g = c.getContext('2d')!;
      g.drawImage(el, 0, 0);
      const at = (x: number, y: number) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
      return { w: el.naturalWidth, h: el.naturalHeight, left: at(20, 96), right: at(236, 96) };
    });
    expect(pixels).toEqual({ w: 256, h: 192, left: RED, right: BLUE });
    await shot('files-thumb');

    // The timeline names the put-back.
    await page.locator('.segmented button', { hasText: 'Timeline' }).click();
    await row('Put back notes.md').waitFor();
    expect(failedCalls()).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('hears the core’s "moments-changed": the tray’s save in every folder shows up at once', async () => {
    const count = page.locator('.pane-head .muted').first();
    const before = Number((await count.textContent())!.split(' ')[0]);
    // The tray job answers after its event; the page has had it by then or very soon after.
    await core!.call('@all');
    await expect.poll(() => count.textContent(), { timeout: 3000 }).toBe(`${before + 1} moments`);
    expect(errors).toEqual([]);
  });

  it('refuses a folder inside the protected one with the core’s reason, then forgets the folder', async () => {
    await page.locator('.back-btn').click();
    const card = page.locator('.folder-card');
    await card.waitFor();
    const n = (await core!.call<Snapshot[]>('list_snapshots', { folderId: 1 })).length;
    expect(await card.locator('.meta').textContent()).toBe(`${n} moments · last saved just now`);
    expect(await card.locator('.pill').textContent()).toBe('Manual');
    await shot('home');

    // A cancelled chooser does nothing.
    core!.shell.chosenFolder = null;
    const inspects = () => core!.calls.filter((c) => c.name === 'inspect_folder').length;
    const before = inspects();
    await page.getByTitle('Add a folder').click();
    await expect.poll(() => core!.calls.filter((c) => c.name === 'plugin:dialog|open_folder').length).toBe(2);
    expect(inspects()).toBe(before);

    core!.shell.chosenFolder = file('docs');
    await page.getByTitle('Add a folder').click();
    await toast().getByText('Can’t protect docs').waitFor();
    expect(await toast().locator('.sub').textContent()).toBe('It’s already protected as part of “Client Notes”.');
    await shot('home-refused');

    await card.getByTitle('Stop tracking').click();
    expect(await dialog().locator('h2').textContent()).toBe('Stop protecting Client Notes?');
    await dialog().getByRole('button', { name: 'Stop and forget history' }).click();
    await toast().getByText('Client Notes is no longer protected').waitFor();
    await page.getByText('Pick a folder to protect').waitFor();
    expect(await folders()).toEqual([]);
    // The files themselves stay as they were.
    expect(read('notes.md')).toBe(NOTES_V1);
    expect(read('draft.txt')).toBe(DRAFT);
    expect(existsSync(file('picture.png'))).toBe(true);
    expect(failedCalls()).toEqual([]);
    expect(errors).toEqual([]);
    // Nothing but protocol lines on standard output, nothing on standard error.
    expect(core!.stderr).toBe('');
  });
});
