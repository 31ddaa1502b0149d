// The views in Chromium: onboarding, the timeline with going back and Undo,
// the Files tab with put-back and search, on the demo backend; and long
// lists on a stand-in bridge. Screenshots of each screen go to e2e/.out/.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hitAtCentre, launch, OUT, openPage, overlapping, serveDist, settle, SMALLEST, type Browser, type Served } from './harness';

let server: Served;
let browser: Browser;

beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  server = await serveDist();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(query: string, init?: string) {
  const o = await openPage(browser, `${server.url}/${query}`, { init });
  return o;
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(OUT, `views-${name}.png`) });
const toast = (page: Page) => page.locator('.toast');
const dialog = (page: Page) => page.locator('.backdrop .dialog');

describe('onboarding', () => {
  it('walks from the welcome to the first protected folder and opens its timeline', async () => {
    const { page, errors } = await open('?onboard=1');
    await page.getByText('Never lose a version of your work').waitFor();
    expect(await page.locator('.back-btn').count()).toBe(0);
    expect(await page.locator('.dots > *').evaluateAll((d) => d.map((e) => e.className))).toEqual(['on', '', '', '', '']);
    await shot(page, 'onboarding-welcome');
    await page.getByRole('button', { name: 'Get started' }).click();

    // Folder step: Continue waits for an acceptable check.
    await page.getByText('Which folder should Morrowen protect?').waitFor();
    const cont = page.getByRole('button', { name: 'Continue' });
    expect(await cont.isDisabled()).toBe(true);
    await page.locator('.choice', { hasText: 'Documents' }).click();
    const line = page.locator('.check-line');
    await line.locator('.warn').waitFor();
    expect(await line.textContent()).toBe(
      'Documents · more than 50,000 files · at least 8.4 GB — that’s big. The first look may take a few minutes; later moments are quick.',
    );
    await page.locator('.choice', { hasText: 'Developer' }).click();
    await line.locator('.good').waitFor();
    expect(await line.textContent()).toBe('Developer · 1,240 files · 362 MB');
    expect(await page.locator('.choice.active .c-t').textContent()).toBe('Developer');
    await shot(page, 'onboarding-folder');
    await cont.click();

    // Mode step, then back and forth: the choices survive.
    await page.getByText('When should it save a moment?').waitFor();
    await page.locator('.choice', { hasText: 'Only when I ask' }).click();
    await page.locator('.back-btn').click();
    expect(await page.locator('.choice.active .c-t').textContent()).toBe('Developer');
    await page.getByRole('button', { name: 'Continue' }).click();
    expect(await page.locator('.choice.active .c-t').textContent()).toBe('Only when I ask');
    await page.getByRole('button', { name: 'Continue' }).click();

    // Habits: the login item is on by default.
    await page.getByText('Good to know').waitFor();
    const login = page.locator('.toggle-row input');
    expect(await login.isChecked()).toBe(true);
    await login.uncheck();
    await shot(page, 'onboarding-habits');
    await page.getByRole('button', { name: 'Protect Developer' }).click();

    // Working: first the wait, then the success.
    await page.getByText('Taking a first look at Developer…').waitFor();
    expect(await page.locator('.back-btn').count()).toBe(0);
    await page.getByText('Developer is protected').waitFor({ timeout: 5000 });
    expect(await page.locator('.ob-card .lede').textContent()).toBe(
      'Your first moment is saved. Press Ctrl+Shift+M whenever you want to save another.',
    );
    await shot(page, 'onboarding-done');
    await page.getByRole('button', { name: 'Open my timeline' }).click();

    await page.locator('.title-stack .t', { hasText: 'Developer' }).waitFor();
    await page.locator('.tl-row .t', { hasText: 'First look · 1 file' }).waitFor();
    expect(await page.locator('.mode-select').inputValue()).toBe('manual');
    expect(errors).toEqual([]);
  });

  it('starts at the step named in the address with the prepared check', async () => {
    const { page } = await open('?onboard=1&step=habits');
    await page.getByRole('button', { name: 'Protect Developer' }).waitFor();
    await page.locator('.back-btn').click();
    await page.locator('.back-btn').click();
    expect(await page.locator('.check-line').textContent()).toBe('Developer · 1,240 files · 362 MB');
    expect(await page.getByRole('button', { name: 'Continue' }).isEnabled()).toBe(true);
  });
});

describe('home screen', () => {
  it('adds a folder from the plus button and shows its card, then forgets it', async () => {
    const { page, errors } = await open('');
    await page.locator('.folder-card').first().waitFor();
    await shot(page, 'home');
    await page.locator('button[title="Add a folder"]').click();
    await page.locator('.busy').getByText('Taking a first look at New Folder 5…').waitFor();
    expect(await page.locator('.busy').textContent()).toContain('1,240 files · 362 MB');
    await page.locator('.title-stack .t', { hasText: 'New Folder 5' }).waitFor({ timeout: 5000 });
    expect(await page.locator('.busy').count()).toBe(0);
    expect(await toast(page).textContent()).toContain('New Folder 5 is protected');

    await page.locator('.back-btn').click();
    const card = page.locator('.folder-card', { has: page.locator('.name', { hasText: 'New Folder 5' }) });
    expect(await card.locator('.meta').textContent()).toBe('1 moment · last saved just now');
    await card.locator('button[title="Stop tracking"]').click();
    expect(await dialog(page).locator('h2').textContent()).toBe('Stop protecting New Folder 5?');
    await dialog(page).getByRole('button', { name: 'Stop and forget history' }).click();
    await toast(page).getByText('New Folder 5 is no longer protected').waitFor();
    expect(await page.locator('.folder-card').count()).toBe(4);
    expect(errors).toEqual([]);
  });

  it('pauses from a card without opening it', async () => {
    const { page } = await open('');
    const card = page.locator('.folder-card', { has: page.locator('.name', { hasText: 'Thesis' }) });
    await card.locator('button[title="Pause recording"]').click();
    await toast(page).getByText('Paused Thesis').waitFor();
    expect(await card.locator('.pill').textContent()).toBe('Paused');
    expect(await card.locator('button[title="Save a moment now"]').count()).toBe(0);
    expect(await page.locator('.title-stack').count()).toBe(0);
  });
});

describe('timeline', () => {
  it('shows what going back would change, goes back, and Undo brings the folder back', async () => {
    const { page, errors } = await open('?folder=1&moment=102');
    await page.locator('.change-row').first().waitFor();
    expect(await page.locator('.change-row').allTextContents()).toEqual(['notes.mdchanges 38 bytes', 'styles.csschanges 182 bytes']);
    expect(await page.locator('.preview-folder').textContent()).toBe('Client Site· 2 files would change');
    expect(await page.locator('.tl-row').count()).toBe(8);
    await shot(page, 'timeline');

    // The newest moment: no comparison and no go-back bar.
    await page.locator('.tl-row[data-moment-id="106"]').click();
    await page.getByText('This is the latest moment').waitFor();
    expect(await page.locator('.go-bar').count()).toBe(0);

    await page.locator('.tl-row[data-moment-id="102"]').click();
    const go = page.locator('.go-bar .btn.primary');
    const label = (await go.textContent())!;
    expect(label).toMatch(/^Go back to .+ at \d{1,2}:\d\d [AP]M$/);
    await go.click();
    expect(await dialog(page).locator('h2').textContent()).toBe(`${label}?`);
    await dialog(page).getByRole('button', { name: 'Go back', exact: true }).click();

    await toast(page).getByText(/^Your folder is back at /).waitFor();
    expect(await toast(page).locator('.sub').textContent()).toBe('Not the one? Undo, or pick another moment.');
    await page.locator('.tl-row[data-moment-id]').nth(8).waitFor();
    expect(await page.locator('.tl-row.now.selected').count()).toBe(1);
    expect(await page.locator('.tl-row .t').nth(1).textContent()).toBe('Went back');
    expect(await page.locator('.tl-row .t').nth(2).textContent()).toBe('Before going back');
    await shot(page, 'timeline-gone-back');

    // Sticky: still there after a non-sticky toast would have closed.
    await page.waitForTimeout(3800);
    expect(await toast(page).count()).toBe(1);

    await toast(page).getByRole('button', { name: 'Undo' }).click();
    await toast(page).getByText('Undone — the folder is back to how it was.').waitFor();
    await page.locator('.tl-row[data-moment-id]').nth(10).waitFor();
    expect(errors).toEqual([]);
  });

  it('opens a changed file in the Files tab', async () => {
    const { page } = await open('?folder=1&moment=105');
    const row = page.locator('.change-row', { hasText: 'draft.txt' });
    await row.waitFor();
    expect(await row.locator('.fx').textContent()).toBe('comes back');
    expect(await row.getAttribute('title')).toBe('See this file’s versions');
    await row.click();
    await page.locator('.file-row.selected .n', { hasText: 'draft.txt' }).waitFor();
    expect(await page.locator('.segmented .active').textContent()).toBe('Files');
  });
});

describe('the go-back bar under a toast', () => {
  it.each([
    [SMALLEST.width, SMALLEST.height],
    [1180, 760],
    [1600, 1000],
  ])('stays uncovered and usable in a %i × %i window', async (width, height) => {
    const { page, errors } = await openPage(browser, `${server.url}/?folder=1&moment=102`, { size: { width, height } });
    await page.locator('.go-bar .btn.primary').click();
    await dialog(page).getByRole('button', { name: 'Go back', exact: true }).click();
    await toast(page).getByRole('button', { name: 'Undo' }).waitFor();
    // The sticky toast stays while the user picks another moment.
    await page.locator('.tl-row[data-moment-id="102"]').click();
    await page.locator('.go-bar').waitFor();
    await settle(page);
    await shot(page, `go-bar-toast-${width}x${height}`);

    expect(await overlapping(page, '.toast', ['.go-bar', '.go-bar button', '.card.window', '.titlebar'])).toEqual([]);
    expect(await hitAtCentre(page.locator('.go-bar button'))).toEqual([true, true, true]);
    await page.getByRole('button', { name: 'Save a copy instead' }).click();
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Saved a copy of the folder');
    expect(await overlapping(page, '.toast', ['.go-bar', '.card.window'])).toEqual([]);

    // Without a toast the page takes the window's height again.
    await toast(page).getByTitle('Dismiss').click();
    await toast(page).waitFor({ state: 'detached' });
    const bottom = await page.locator('.card.window').evaluate((el) => innerHeight - el.getBoundingClientRect().bottom);
    expect(bottom).toBe(18);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('a paused folder', () => {
  it('shows the Paused pill and no save, yet saves from the shortcut and still goes back', async () => {
    const { page, errors } = await open('?folder=4');
    await page.locator('.title-stack .t', { hasText: 'Invoices' }).waitFor();
    expect(await page.locator('.titlebar .pill').textContent()).toBe('Paused');
    expect(await page.locator('.mode-select').count()).toBe(0);
    expect(await page.getByTitle('Save a moment now (Ctrl+Shift+M)').isDisabled()).toBe(true);
    expect(await page.getByTitle('Resume recording').count()).toBe(1);

    // The shortcut with this view open saves this folder, paused or not.
    await page.keyboard.press('Meta+Shift+M');
    await page.locator('.quick .big-input').waitFor();
    expect(await page.locator('.quick .folder').textContent()).toBe('Invoices');
    await page.locator('.quick .big-input').press('Enter');
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Moment saved');
    expect(await toast(page).locator('.sub').textContent()).toBe('Invoices');
    await page.locator('.tl-row[data-moment-id]').nth(1).waitFor();

    // Going back works as for any folder.
    await page.locator('.tl-row[data-moment-id="109"]').click();
    await page.locator('.go-bar .btn.primary').click();
    await dialog(page).getByRole('button', { name: 'Go back', exact: true }).click();
    await toast(page).getByText(/^Your folder is back at /).waitFor();
    expect(errors).toEqual([]);
  });
});

describe('files tab', () => {
  it('puts an older version back and Undo restores the newest', async () => {
    const { page, errors } = await open('?folder=1&view=files&file=styles.css');
    await page.locator('.ver-row').nth(3).waitFor();
    const nowRow = page.locator('.ver-row').first();
    expect(await nowRow.locator('.pill').textContent()).toBe('Now');
    expect(await nowRow.locator('button[title="Put this version back"]').count()).toBe(0);
    await page.locator('.code .ln').nth(3).waitFor();
    expect(await page.locator('.code .ln').count()).toBe(4);
    await shot(page, 'files');

    const oldest = page.locator('.ver-row').nth(3);
    await oldest.locator('button[title="Put this version back"]').click();
    expect(await dialog(page).locator('h2').textContent()).toBe('Put back styles.css from 4 days ago?');
    await dialog(page).getByRole('button', { name: 'Put it back' }).click();
    await toast(page).getByText('styles.css is back to 4 days ago.').waitFor();

    // The lists reload: a new newest version, selected, with the old text.
    await page.locator('.ver-row').nth(4).waitFor();
    expect(await page.locator('.ver-row').first().locator('.t').textContent()).toBe('just nowNow');
    expect(await page.locator('.ver-row.selected').getAttribute('data-snapshot-id')).toBe(
      await page.locator('.ver-row').first().getAttribute('data-snapshot-id'),
    );
    await page.locator('.code .ln').nth(7).waitFor();
    expect(await page.locator('.code .ln').count()).toBe(8);

    await toast(page).getByRole('button', { name: 'Undo' }).click();
    await page.locator('.ver-row').nth(5).waitFor();
    await page.locator('.code .ln').nth(3).waitFor();
    expect(await page.locator('.code .ln').count()).toBe(4);
    expect(errors).toEqual([]);
  });

  it('compares two versions with removed lines first', async () => {
    const { page } = await open('?folder=1&view=files&file=notes.md');
    await page.locator('.ver-row').nth(1).waitFor();
    await page.locator('.ver-row').nth(1).locator('button[title="Compare with the selected version"]').click();
    await page.locator('.compare-head').waitFor();
    await page.locator('.code .ln.same').first().waitFor();
    const lines = await page.locator('.code .ln').evaluateAll((ls) =>
      ls.map((l) => `${l.classList[1]}|${[...l.children].map((c) => c.textContent).join('|')}`),
    );
    expect(lines).toEqual([
      'same|1|1||# Notes',
      'same|2|2||',
      'same|3|3||- hero copy from client',
      'add||4|+|- swap the CTA colour',
      'add||5|+|- launch Friday',
      'same|4|6||',
    ]);
    await shot(page, 'files-compare');
    await page.locator('.pane-head button.link', { hasText: 'Stop comparing' }).click();
    expect(await page.locator('.compare-head').count()).toBe(0);
  });

  it('shows a deleted file and offers to put its content back', async () => {
    const { page } = await open('?folder=1&view=files&file=draft.txt');
    await page.locator('.ver-row').nth(1).waitFor();
    const first = page.locator('.ver-row').first();
    expect(await first.locator('.t').textContent()).toMatch(/^Deleted /);
    expect(await first.locator('.pill').count()).toBe(0);
    expect(await first.locator('button[title="Put this version back"], button[title="Delete it again"]').count()).toBe(0);
    expect(await page.locator('.ver-row').nth(1).locator('button[title="Put this version back"]').count()).toBe(1);
    await first.click();
    await page.getByText('Deleted at this moment').waitFor();
  });

  it('compares a deletion with the version before it as an empty text', async () => {
    const { page } = await open('?folder=1&view=files&file=draft.txt');
    await page.locator('.ver-row').nth(1).waitFor();
    await page.locator('.ver-row').first().click();
    await page.getByText('Deleted at this moment').waitFor();
    await page.locator('.ver-row').nth(1).locator('button[title="Compare with the selected version"]').click();
    await page.locator('.compare-head').waitFor();
    // Both texts arrive after the head is drawn: wait for the compared lines, not just the head.
    await page.locator('.code .ln').nth(1).waitFor();
    const lines = await page.locator('.code .ln').evaluateAll((ls) =>
      ls.map((l) => `${l.classList[1]}|${[...l.children].map((c) => c.textContent).join('|')}`),
    );
    expect(lines).toEqual(['del|1||\u2212|scratch', 'add||1|+|']);
  });

  it('after pinning a version reloads, selects the newest version with content and ends comparing', async () => {
    const { page } = await open('?folder=1&view=files&file=styles.css');
    const rows = page.locator('.ver-row');
    await rows.nth(3).waitFor();
    await rows.nth(2).click();
    await rows.nth(1).locator('button[title="Compare with the selected version"]').click();
    await page.locator('.compare-head').waitFor();
    const star = rows.nth(3).locator('button[title="Keep this moment forever"]');
    await star.click();
    await rows.nth(3).locator('button[title="Kept forever — click to allow cleanup"].on-amber').waitFor();
    expect(await page.locator('.compare-head').count()).toBe(0);
    expect(await page.locator('.ver-row.compare').count()).toBe(0);
    expect(await page.locator('.ver-row.selected').getAttribute('data-snapshot-id')).toBe('104');
    // The whole moment is kept: the timeline shows its star too.
    await page.locator('.segmented button', { hasText: 'Timeline' }).click();
    await page.locator('.tl-row[data-moment-id="100"] .star[title="Kept forever"]').waitFor();
  });

  it('searches the file list', async () => {
    const { page } = await open('?folder=1&view=files');
    await page.locator('.file-row').nth(3).waitFor();
    const search = page.getByPlaceholder('Search files');
    await search.fill('CSS');
    await page.waitForFunction(() => document.querySelectorAll('.file-row').length === 1);
    expect(await page.locator('.file-row .n').textContent()).toBe('styles.css');
    await search.fill('nothing-like-this');
    await page.getByText('No files match.').waitFor();
    await search.fill('   ');
    await page.waitForFunction(() => document.querySelectorAll('.file-row').length === 4);
  });
});

// A stand-in bridge with one folder of 5,000 moments and 50,000 files.
const BIG_BRIDGE = `
(() => {
  const now = Date.now();
  const folder = { id: 7, path: '/Users/you/Big', label: null, mode: 'continuous', autoIntervalSecs: 600,
    createdAt: now - 400 * 86400000, lastSnapshotAt: now, snapshotCount: 5000, paused: false, exists: true };
  const moments = [];
  for (let i = 0; i < 5000; i++) moments.push({ id: 5000 - i, folderId: 7, takenAt: now - i * 1800000,
    label: i % 97 === 0 ? 'named ' + i : null, kind: i % 13 === 0 ? 'manual' : 'auto', totalBytes: 1000 + i,
    fileCount: 50000, pinned: i % 50 === 0, summary: (i % 5) + ' edited', changed: i % 5, bytesDelta: i % 3 - 1 });
  const files = [];
  for (let i = 0; i < 50000; i++) files.push({ path: 'dir' + (i % 100) + '/file-' + i + '.txt', versions: 1 + (i % 4),
    lastChangedAt: now - i * 1000, size: i, deleted: i % 1000 === 0 });
  const answers = {
    list_folders: () => [folder], get_onboarded: () => true, list_snapshots: () => moments, list_files: () => files,
    file_history: () => [{ snapshotId: 5000, takenAt: now, hash: null, size: 0, delta: 0, app: null, pinned: false }],
    diff_snapshots: () => ({ older: 1, newer: 5000, added: [], removed: [], modified: [], moved: [], sizeDelta: 0 }),
  };
  window.__MORROWEN_BRIDGE__ = {
    invoke: (name) => Promise.resolve(answers[name] ? answers[name]() : null),
    listen: () => Promise.resolve(() => {}),
  };
})();`;

// A stand-in bridge with a long file name whose versions lie on three days
// of a past year, so the day bands carry the weekday, the month and the year.
const LONG_NAMES_BRIDGE = `
(() => {
  const day = (d) => new Date(2023, 8, d, 14, 5).getTime();
  const path = 'reports/quarterly/the-final-final-version-of-the-quarterly-report-for-the-board-meeting.txt';
  const folder = { id: 1, path: '/Users/you/Reports', label: 'Quarterly reports for the board and the auditors, all years',
    mode: 'continuous', autoIntervalSecs: 600,
    createdAt: day(1), lastSnapshotAt: day(27), snapshotCount: 3, paused: false, exists: true };
  const snap = (id, d) => ({ id, folderId: 1, takenAt: day(d), label: null, kind: 'auto', totalBytes: 10,
    fileCount: 1, pinned: false, summary: '1 edited', changed: 1, bytesDelta: 0 });
  const version = (id, d, h) => ({ snapshotId: id, takenAt: day(d), hash: h.repeat(64), size: 9, delta: 0, app: 'TextEdit', pinned: false });
  const answers = {
    list_folders: () => [folder], get_onboarded: () => true,
    list_snapshots: () => [snap(3, 27), snap(2, 20), snap(1, 13)],
    list_files: () => [{ path, versions: 3, lastChangedAt: day(27), size: 9, deleted: false }],
    file_history: () => [version(3, 27, 'c'), version(2, 20, 'b'), version(1, 13, 'a')],
    get_text: (a) => 'line ' + a.hash[0] + '\\n',
    diff_snapshots: (a) => ({ older: a.older, newer: a.newer, added: [], removed: [], moved: [], sizeDelta: 0,
      modified: [{ status: 'modified', path, oldHash: 'a'.repeat(64), newHash: 'c'.repeat(64), oldSize: 9, newSize: 9,
        isImage: false, isText: true, isPdf: false, movedFrom: null }] }),
  };
  window.__MORROWEN_BRIDGE__ = {
    invoke: (name, args) => Promise.resolve(answers[name] ? answers[name](args) : null),
    listen: () => Promise.resolve(() => {}),
  };
})();`;

describe('one-line heads in the smallest window', () => {
  // The widths are those of the typefaces the harness gives every page, so which texts are cut is
  // the same on every machine.
  // Each element's lines (its content height over its line height) and
  // whether its text is cut.
  const measure = (page: Page, selector: string) =>
    page.locator(selector).evaluateAll((els) =>
      els.map((el) => {
        const cs = getComputedStyle(el);
        const inner = el.getBoundingClientRect().height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
        return { text: el.textContent, lines: Math.round(inner / parseFloat(cs.lineHeight)), cut: el.scrollWidth > el.clientWidth };
      }),
    );
  const oneLine = (all: Array<{ text: string | null; lines: number }>) => all.map((m) => `${m.text}: ${m.lines} line(s)`);
  // The texts inside the selected elements that an ellipsis can cut (their own text, not their
  // children's), and those of them without their full text as their title.
  const titles = (page: Page, selector: string) =>
    page.locator(selector).evaluateAll((roots) => {
      const cuttable = roots
        .flatMap((root) => [root, ...Array.from(root.querySelectorAll('*'))])
        .filter(
          (el) =>
            getComputedStyle(el).textOverflow === 'ellipsis' &&
            Array.from(el.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? '').trim() !== ''),
        );
      return {
        cuttable: cuttable.length,
        cut: cuttable.filter((el) => el.scrollWidth > el.clientWidth).length,
        untitled: cuttable.filter((el) => el.getAttribute('title') !== el.textContent).map((el) => `${el.className}: ${el.textContent}`),
      };
    });

  it.each(['en-US', 'pt-BR'])('keep the heads, the day bands and long names on one line in %s', async (locale) => {
    const own = locale === 'en-US' ? null : await launch({ locale });
    const { page, errors } = await openPage(own ?? browser, server.url, { init: LONG_NAMES_BRIDGE, size: SMALLEST });
    await page.locator('.folder-card').click();
    const timelineBands = await measure(page, '.band > *');
    expect(timelineBands).toHaveLength(6);
    expect(oneLine(timelineBands)).toEqual(timelineBands.map((m) => `${m.text}: 1 line(s)`));
    await page.locator('.tl-row[data-moment-id="1"]').click();
    await page.locator('.change-row').waitFor();
    const changeHead = await measure(page, '.preview-folder > span, .change-row .name');
    expect(oneLine(changeHead)).toEqual(changeHead.map((m) => `${m.text}: 1 line(s)`));
    // The pane heads (both counts and labels), the bands and the change list's head.
    const timelineTitles = await titles(page, '.pane-head, .band, .preview-folder');
    expect(timelineTitles.untitled).toEqual([]);
    expect(timelineTitles.cuttable).toBe(3 + 4 + 2);
    expect(timelineTitles.cut).toBeGreaterThan(0);

    await page.locator('.segmented button', { hasText: 'Files' }).click();
    await page.locator('.ver-row').nth(2).waitFor();
    await page.locator('.ver-row').nth(2).locator('button[title="Compare with the selected version"]').click();
    await page.locator('.code .ln.add').waitFor();
    await shot(page, `files-one-line-${locale}`);

    const bands = await measure(page, '.band.plain > *');
    expect(bands).toHaveLength(6);
    expect(oneLine(bands)).toEqual(bands.map((m) => `${m.text}: 1 line(s)`));
    // The dates are long enough to need the ellipsis; the counts never give way.
    for (const label of bands.filter((_, i) => i % 2 === 0)) expect(label.cut, label.text!).toBe(true);
    for (const count of bands.filter((_, i) => i % 2 === 1)) expect(count.cut, count.text!).toBe(false);

    const heads = await measure(page, '.compare-head, .pane-head .v-name, .file-row .n');
    expect(oneLine(heads)).toEqual(heads.map((m) => `${m.text}: 1 line(s)`));
    // Cut texts keep their full text as a title: the newer date of the compare head included.
    const compareHead = page.locator('.compare-head');
    if (locale === 'en-US') {
      expect(await compareHead.evaluate((el) => el.scrollWidth > el.clientWidth)).toBe(true);
      expect(await compareHead.getAttribute('title')).toBe('Sep 13, 2023 → Sep 27, 2023');
    }
    const filesTitles = await titles(page, '.pane-head, .band.plain');
    expect(filesTitles.untitled).toEqual([]);
    expect(filesTitles.cuttable).toBe(1 + 2 + 3);
    const stop = page.locator('.pane-head .link', { hasText: 'Stop comparing' });
    expect(await stop.evaluate((el) => el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().height < 24)).toBe(true);
    await stop.click();
    await page.locator('.compare-head').waitFor({ state: 'detached' });
    const previewTitles = await titles(page, '.pane-head');
    expect(previewTitles.untitled).toEqual([]);
    expect(previewTitles.cuttable).toBe(3);
    expect(errors).toEqual([]);
    await page.close();
    await own?.close();
  });
});

describe('long lists', () => {
  it('keep only the rows near the view in the page and still reach the last one', async () => {
    const { page, errors } = await open('', BIG_BRIDGE);
    await page.locator('.folder-card').click();
    await page.locator('.tl-row[data-moment-id]').first().waitFor();
    const rendered = await page.locator('.tl-row').count();
    expect(rendered).toBeGreaterThan(5);
    expect(rendered).toBeLessThan(120);

    // Anywhere in the list, the visible part is covered by rows: no gaps.
    const pane = page.locator('.pane-body').first();
    for (const at of [0.1, 0.37, 0.5, 0.81, 0.99]) {
      const hits = await pane.evaluate(async (el, f) => {
        el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const box = el.getBoundingClientRect();
        return [0.05, 0.5, 0.95].map((y) => {
          const hit = document.elementFromPoint(box.left + 100, box.top + box.height * y);
          return hit?.closest('.tl-row, .band') ? 'row' : (hit?.className ?? 'none');
        });
      }, at);
      expect(hits, `scrolled to ${at}`).toEqual(['row', 'row', 'row']);
    }

    // Scroll to the end: the oldest moment is there, and the count stays small.
    await page.locator('.pane-body').first().evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator('.tl-row[data-moment-id="1"]').waitFor();
    expect(await page.locator('.tl-row[data-moment-id="1"] .t').textContent()).toBe('First look · 50000 files');
    expect(await page.locator('.tl-row').count()).toBeLessThan(120);
    await shot(page, 'long-timeline');

    await page.locator('.segmented button', { hasText: 'Files' }).click();
    await page.locator('.file-row').first().waitFor();
    expect(await page.locator('.file-row').count()).toBeLessThan(120);
    const search = page.getByPlaceholder('Search files');
    await search.fill('file-4999');
    await page.waitForFunction(() => document.querySelectorAll('.file-row').length === 11);
    await search.fill('dir7/');
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll('.file-row');
      return rows.length > 0 && rows.length < 120 && rows[0].querySelector('.m')?.textContent?.startsWith('dir7/');
    });
    await page.locator('.pane-body').first().evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator('.file-row[data-path="dir7/file-49907.txt"]').waitFor();
    await shot(page, 'long-files');
    expect(errors).toEqual([]);
  });
});

// A stand-in bridge with a missing folder whose one text file has two long,
// entirely different versions.
const MISSING_BRIDGE = `
(() => {
  const now = Date.now();
  const folder = { id: 3, path: '/Volumes/Old Drive/Photos', label: 'Photos', mode: 'manual', autoIntervalSecs: 600,
    createdAt: now - 86400000, lastSnapshotAt: now - 3600000, snapshotCount: 2, paused: false, exists: false };
  const snap = (id, age) => ({ id, folderId: 3, takenAt: now - age, label: null, kind: 'auto', totalBytes: 10,
    fileCount: 1, pinned: false, summary: '1 edited', changed: 1, bytesDelta: 0 });
  let gone = false;
  const long = (word) => Array.from({ length: 3000 }, (_, i) => word + ' ' + i).join('\\n');
  const answers = {
    list_folders: () => (gone ? [] : [folder]), get_onboarded: () => true,
    list_snapshots: () => [snap(2, 3600000), snap(1, 7200000)],
    list_files: () => [{ path: 'big.txt', versions: 2, lastChangedAt: now - 3600000, size: 30000, deleted: false }],
    file_history: () => [
      { snapshotId: 2, takenAt: now - 3600000, hash: 'b'.repeat(64), size: 30000, delta: 5, app: null, pinned: false },
      { snapshotId: 1, takenAt: now - 7200000, hash: 'a'.repeat(64), size: 29995, delta: 0, app: null, pinned: false },
    ],
    get_text: (a) => (a.hash[0] === 'a' ? long('old') : long('new')),
    remove_folder: () => ((gone = true), null),
    set_folder_paused: (a) => ((folder.paused = a.paused), folder),
  };
  window.__MORROWEN_BRIDGE__ = {
    // Answers are copies, as they are from the shell.
    invoke: (name, args) => Promise.resolve(JSON.parse(JSON.stringify(answers[name] ? answers[name](args) : null))),
    listen: () => Promise.resolve(() => {}),
  };
})();`;

describe('a missing folder', () => {
  it('shows the missing card and bar, and still browses its history', async () => {
    const { page, errors } = await open('', MISSING_BRIDGE);
    const card = page.locator('.folder-card.missing');
    await card.waitFor();
    expect(await card.locator('.pill').textContent()).toBe('Missing');
    expect(await card.locator('.meta').textContent()).toBe(
      'Can’t find this folder — was it moved, renamed, or on a drive that’s unplugged?',
    );
    expect(await card.locator('button[title="Save a moment now"]').count()).toBe(0);
    const danger = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--danger').trim());
    const rgb = (hex: string) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
    expect(await card.locator('.ico').evaluate((e) => getComputedStyle(e).color)).toBe(rgb(danger));
    expect(await card.locator('.meta').evaluate((e) => getComputedStyle(e).color)).toBe(rgb(danger));
    expect(await card.locator('.ico path').count()).toBe(2); // the warning triangle and its mark
    await shot(page, 'home-missing');

    // It can still be paused and resumed from its card.
    await card.locator('button[title="Pause recording"]').click();
    await toast(page).getByText('Paused Photos').waitFor();
    expect(await card.locator('.pill').textContent()).toBe('Missing');
    await card.locator('button[title="Resume recording"]').click();
    await toast(page).getByText('Recording Photos again').waitFor();

    await card.click();
    const bar = page.locator('.missing-bar');
    await bar.waitFor();
    expect(await bar.textContent()).toContain('If it moved, put it back at /Volumes/Old Drive/Photos (or plug its drive');
    expect(await page.locator('button[title="Save a moment now (Ctrl+Shift+M)"]').isDisabled()).toBe(true);

    // Two long versions: too long to compare, so both are shown, and the
    // code view keeps only the lines near the view in the page.
    await page.locator('.segmented button', { hasText: 'Files' }).click();
    await page.locator('.ver-row').nth(1).waitFor();
    await page.locator('.code .ln').first().waitFor();
    expect(await page.locator('.code .ln').count()).toBeLessThan(300);
    await page.locator('.ver-row').nth(1).locator('button[title="Compare with the selected version"]').click();
    await page.getByText('These versions are too long to compare line by line, so both are shown in full.').waitFor();
    expect(await page.locator('.code').count()).toBe(2);
    await shot(page, 'files-too-long');

    await bar.getByRole('button', { name: 'Forget it' }).click();
    expect(await dialog(page).locator('h2').textContent()).toBe('Stop protecting Photos?');
    await dialog(page).getByRole('button', { name: 'Stop and forget history' }).click();
    await toast(page).getByText('Photos is no longer protected').waitFor();

    // Back home with no folder: the welcome card, and no shortcut hint.
    await page.getByText('Pick a folder to protect').waitFor();
    expect(await page.locator('.titlebar .hint').count()).toBe(0);
    await shot(page, 'home-welcome');
    expect(errors).toEqual([]);
  });
});

// A stand-in bridge whose answers arrive late on purpose: the comparison of
// moment 1 and the text of content "a…" take 600 ms, the others 30 ms.
const SLOW_BRIDGE = `
(() => {
  const now = Date.now();
  window.__calls = {};
  window.__at = {};
  const folder = { id: 4, path: '/Users/you/Slow', label: null, mode: 'continuous', autoIntervalSecs: 600,
    createdAt: now - 86400000, lastSnapshotAt: now, snapshotCount: 3, paused: false, exists: true };
  const snap = (id) => ({ id, folderId: 4, takenAt: now - (4 - id) * 3600000, label: null, kind: 'auto', totalBytes: 10,
    fileCount: 1, pinned: false, summary: '1 edited', changed: 1, bytesDelta: 0 });
  const entry = (path) => ({ status: 'added', path, oldHash: null, newHash: null, oldSize: 0, newSize: 1,
    isImage: false, isText: true, isPdf: false, movedFrom: null });
  const answers = {
    list_folders: () => [folder], get_onboarded: () => true,
    list_snapshots: () => [snap(3), snap(2), snap(1)],
    diff_snapshots: (a) => [a.older === 1 ? 600 : 30, { older: a.older, newer: a.newer,
      added: [entry(a.older === 1 ? 'slow.txt' : 'fast.txt')], removed: [], modified: [], moved: [], sizeDelta: 0 }],
    list_files: () => [{ path: 'f.txt', versions: 2, lastChangedAt: now, size: 1, deleted: false }],
    file_history: () => [
      { snapshotId: 3, takenAt: now - 3600000, hash: 'a'.repeat(64), size: 9, delta: 0, app: null, pinned: false },
      { snapshotId: 2, takenAt: now - 7200000, hash: 'b'.repeat(64), size: 9, delta: 0, app: null, pinned: false },
    ],
    get_text: (a) => (a.hash[0] === 'a' ? [600, 'slow text'] : [30, 'fast text']),
  };
  window.__MORROWEN_BRIDGE__ = {
    invoke: (name, args) => {
      window.__calls[name] = (window.__calls[name] || 0) + 1;
      (window.__at[name] = window.__at[name] || []).push(Date.now());
      const r = answers[name] ? answers[name](args) : null;
      const [ms, value] = Array.isArray(r) && typeof r[0] === 'number' ? r : [0, r];
      return new Promise((ok) => setTimeout(() => ok(value), ms));
    },
    listen: () => Promise.resolve(() => {}),
  };
})();`;

describe('late answers', () => {
  it('keep only the comparison of the latest selection', async () => {
    // Inside the shell the address parameters do nothing: open by hand.
    const { page } = await open('', SLOW_BRIDGE);
    await page.locator('.folder-card').click();
    await page.locator('.tl-row[data-moment-id="1"]').click();
    await page.locator('.tl-row[data-moment-id="2"]').click();
    await page.locator('.change-row', { hasText: 'fast.txt' }).waitFor();
    await page.waitForTimeout(900);
    expect(await page.locator('.change-row').allTextContents()).toEqual(['fast.txtgoes away']);
  });

  it('keep only the preview of the version selected last', async () => {
    const { page } = await open('', SLOW_BRIDGE);
    await page.locator('.folder-card').click();
    await page.locator('.segmented button', { hasText: 'Files' }).click();
    await page.locator('.ver-row').nth(1).click();
    await page.locator('.code .tx', { hasText: 'fast text' }).waitFor();
    await page.waitForTimeout(900);
    expect(await page.locator('.code .tx').allTextContents()).toEqual(['fast text']);
  });

  it('refresh the open folder’s moments every 8 seconds', async () => {
    const { page } = await openPage(browser, 'about:blank', { init: SLOW_BRIDGE });
    await page.clock.install();
    await page.goto(`${server.url}/`);
    await page.locator('.folder-card').click();
    await page.locator('.tl-row[data-moment-id="3"]').waitFor();
    await page.clock.runFor(16_100);
    // The page's clock keeps running while the test waits, so the calls are
    // judged by the times they were made at, not by when the test looked.
    const at = await page.evaluate(() => (window as unknown as { __at: Record<string, number[]> }).__at.list_snapshots);
    expect(at.length).toBeGreaterThanOrEqual(3);
    expect(at.slice(1).map((t, i) => t - at[i])).toEqual(at.slice(1).map(() => 8000));
  });
});
