// The built page in Chromium, on the demo backend (outside the shell) and on
// a stand-in bridge (inside the shell).
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DIST, hitAtCentre, launch, OUT, openPage, overlapping, serveDist, settle, SMALLEST, type Browser, type Served } from './harness';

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

async function home(opts: { dark?: boolean; query?: string; init?: string; size?: { width: number; height: number } } = {}) {
  const open = await openPage(browser, `${server.url}/${opts.query ?? ''}`, { dark: opts.dark, init: opts.init, size: opts.size });
  await open.page.locator('.folder-card').first().waitFor();
  return open;
}

function card(page: Page, name: string) {
  return page.locator('.folder-card', { has: page.locator('.name', { hasText: name }) });
}

const toast = (page: Page) => page.locator('.toast');

describe('build output', () => {
  it('is exactly index.html, one script module and one style sheet', () => {
    const files = readdirSync(DIST, { recursive: true, withFileTypes: true })
      .filter((d) => d.isFile())
      .map((d) => relative(DIST, join(d.parentPath, d.name)))
      .sort();
    expect(files).toHaveLength(3);
    expect(files).toContain('index.html');
    const css = files.find((f) => f.endsWith('.css')) ?? '';
    const js = files.find((f) => f.endsWith('.js')) ?? '';
    expect(css).toMatch(/^assets\/index-[\w-]{8}\.css$/);
    expect(js).toMatch(/^assets\/index-[\w-]{8}\.js$/);
    const index = readFileSync(join(DIST, 'index.html'), 'utf8');
    expect(index).toContain(`<script type="module" crossorigin src="/${js}"></script>`);
    expect(index).toContain(`<link rel="stylesheet" crossorigin href="/${css}">`);
    expect(index).toContain('<div id="root"></div>');
    expect(index).not.toMatch(/<style|<script>(?!<)/);
  });
});

describe('home screen', () => {
  it('loads from three assets only, under the policy, and looks right in light and dark', async () => {
    const before = server.requests.length;
    const { page, errors } = await home();
    expect(await page.locator('.folder-card').count()).toBe(4);
    await page.screenshot({ path: join(OUT, 'home-light.png') });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(bg).toBe('rgb(244, 241, 236)');
    const paths = server.requests.slice(before);
    const own = paths.filter((p) => p !== '/favicon.ico');
    expect(own).toHaveLength(3);
    expect(own).toEqual(
      expect.arrayContaining(['/', expect.stringMatching(/^\/assets\/index-[\w-]{8}\.css$/), expect.stringMatching(/^\/assets\/index-[\w-]{8}\.js$/)]),
    );
    expect(errors).toEqual([]);
    await page.close();

    const dark = await home({ dark: true });
    expect(await dark.page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(21, 20, 19)');
    await dark.page.screenshot({ path: join(OUT, 'home-dark.png') });
    await dark.page.close();

    const forcedLight = await home({ dark: true, query: '?theme=light' });
    expect(await forcedLight.page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(244, 241, 236)');
    await forcedLight.page.close();
  });

  it('cannot select text in rows and buttons', async () => {
    const { page } = await home();
    const us = await page.evaluate(() => getComputedStyle(document.querySelector('.folder-card .name')!).userSelect);
    expect(us).toBe('none');
    await page.close();
  });
});

describe('confirmation dialog', () => {
  it('focuses yes, so Enter confirms; Escape and the backdrop dismiss', async () => {
    const { page } = await home();
    const trash = card(page, 'Thesis').getByTitle('Stop tracking');

    await trash.click();
    const dialog = page.locator('.backdrop .dialog');
    await expect.poll(() => dialog.locator('h2').textContent()).toBe('Stop protecting Thesis?');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Stop and forget history');
    expect(await dialog.locator('.btn.danger').count()).toBe(1);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await trash.click();
    await dialog.click({ position: { x: 10, y: 10 } }); // inside the card: stays
    expect(await dialog.count()).toBe(1);
    await page.mouse.click(5, 700); // on the backdrop
    await dialog.waitFor({ state: 'detached' });
    expect(await card(page, 'Thesis').count()).toBe(1);

    await trash.click();
    await dialog.waitFor();
    await page.keyboard.press('Enter');
    await expect.poll(() => toast(page).locator('.msg').textContent()).toBe('Thesis is no longer protected');
    expect(await card(page, 'Thesis').count()).toBe(0);
    await page.close();
  });

  it('leaves a focus the user moved where it was put while the page updates underneath', async () => {
    const { page } = await home();
    // A toast that closes while the question is open makes the page render again.
    await card(page, 'Thesis').getByTitle('Pause recording').click();
    await toast(page).waitFor();
    await card(page, 'Client Site').getByTitle('Stop tracking').click();
    await page.locator('.backdrop .dialog').waitFor();
    await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Cancel');
    await toast(page).waitFor({ state: 'detached', timeout: 5000 });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Cancel');
    await page.keyboard.press('Enter');
    await page.locator('.backdrop').waitFor({ state: 'detached' });
    expect(await card(page, 'Client Site').count()).toBe(1);
    await page.close();
  });

  it('Cancel dismisses without acting', async () => {
    const { page } = await home();
    await card(page, 'Invoices').getByTitle('Stop tracking').click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.backdrop').waitFor({ state: 'detached' });
    expect(await card(page, 'Invoices').count()).toBe(1);
    expect(await toast(page).count()).toBe(0);
    await page.close();
  });
});

describe('quick-save dialog', () => {
  it('saves the card’s folder with a trimmed name, or unnamed when blank', async () => {
    const { page } = await home();
    await card(page, 'Client Site').getByTitle('Save a moment now').click();
    const input = page.locator('.quick .big-input');
    await input.waitFor();
    expect(await page.locator('.quick .folder').textContent()).toBe('Client Site');
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.locator('.quick .foot').textContent()).toBe('esc to close · ↵ to save it');
    await input.fill('   before lunch  ');
    await input.press('Enter');
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Saved “before lunch”');
    expect(await toast(page).locator('.sub').textContent()).toBe('Client Site');
    expect(await page.locator('.quick').count()).toBe(0);
    await expect.poll(() => card(page, 'Client Site').locator('.meta').textContent()).toMatch(/^8 moments · last saved/);

    await card(page, 'Thesis').getByTitle('Save a moment now').click();
    await input.fill('   ');
    await input.press('Enter');
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Moment saved');
    expect(await toast(page).locator('.sub').textContent()).toBe('Thesis');
    await page.close();
  });

  it('offers the recording folders when opened by the shortcut; Escape in the field closes', async () => {
    const { page } = await home();
    await page.keyboard.press('Meta+Shift+M');
    const select = page.locator('.quick select');
    await select.waitFor();
    const options = await select.locator('option').allTextContents();
    expect(options).toEqual(['Client Site', 'Thesis', 'Brand Assets']); // Invoices is paused
    expect(await select.inputValue()).toBe('1');
    await select.selectOption({ label: 'Brand Assets' });
    await page.locator('.quick .big-input').press('Escape');
    await page.locator('.quick').waitFor({ state: 'detached' });

    // Escape elsewhere does not close the quick save; the backdrop does.
    await page.keyboard.press('Meta+Shift+M');
    await select.waitFor();
    await select.focus();
    await page.keyboard.press('Escape');
    expect(await page.locator('.quick').count()).toBe(1);
    await page.mouse.click(5, 700);
    await page.locator('.quick').waitFor({ state: 'detached' });
    await page.close();
  });

  it('says no folder is recording when all are paused, and Enter does nothing', async () => {
    const { page } = await home();
    for (const name of ['Client Site', 'Thesis', 'Brand Assets']) {
      await card(page, name).getByTitle('Pause recording').click();
      await card(page, name).getByTitle('Resume recording').waitFor();
    }
    await page.keyboard.press('Meta+Shift+M');
    await expect.poll(() => page.locator('.quick .folder').textContent()).toBe('No folder is recording');
    await page.locator('.quick .big-input').press('Enter');
    await page.waitForTimeout(200);
    expect(await page.locator('.quick').count()).toBe(1);
    await page.close();
  });
});

describe('quick save over another dialog', () => {
  // Each opens a dialog and leaves the focus on something in it, marked so
  // the test can find it again.
  const lower: Record<string, (page: Page) => Promise<void>> = {
    settings: async (page) => {
      await page.getByTitle('Settings').click();
      await page.locator('#settings-exclusions').fill('.git\nbuild');
    },
    help: async (page) => {
      await page.getByTitle('How Morrowen works').click();
      await page.getByRole('button', { name: 'Got it' }).focus();
    },
    'a question': async (page) => {
      await card(page, 'Thesis').getByTitle('Stop tracking').click();
      await page.getByRole('button', { name: 'Stop and forget history' }).waitFor();
    },
  };
  const focusInside = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (el?.closest('.quick')) return 'quick save';
      if (el?.closest('.backdrop')) return 'dialog under it';
      if (el?.closest('.page-layer')) return 'page';
      return 'nothing';
    });

  it.each(Object.keys(lower))('opens on top of %s and takes the keys; closing it leaves that dialog as it was', async (which) => {
    const { page, errors } = await home();
    await lower[which](page);
    await page.evaluate(() => document.activeElement!.setAttribute('data-probe', ''));

    await page.keyboard.press('Meta+Shift+M'); // the tray and the global shortcut open it the same way
    const input = page.locator('.quick .big-input');
    await input.waitFor();
    await settle(page);
    expect(await hitAtCentre(page.locator('.quick .big-input, .quick select'))).toEqual([true, true]);
    expect(await focusInside(page)).toBe('quick save');
    await page.keyboard.type('over');
    expect(await input.inputValue()).toBe('over');

    // Tabbing never reaches the dialog under it or the page.
    for (const key of ['Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Tab', 'Tab', 'Tab', 'Tab']) {
      await page.keyboard.press(key);
      expect(`${key}: ${await focusInside(page)}`).toMatch(/: (quick save|nothing)$/);
    }

    // Escape in its name field closes the quick save alone, and the dialog
    // under it gets its focus back.
    await input.focus();
    await page.keyboard.press('Escape');
    await page.locator('.quick').waitFor({ state: 'detached' });
    expect(await page.locator('.backdrop').count()).toBe(1);
    expect(await page.evaluate(() => document.activeElement?.hasAttribute('data-probe'))).toBe(true);
    if (which === 'settings') expect(await page.locator('#settings-exclusions').inputValue()).toBe('.git\nbuild');

    await page.keyboard.press('Escape');
    await page.locator('.backdrop').waitFor({ state: 'detached' });
    expect(await card(page, 'Thesis').count()).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('saves over the settings and leaves them open with their edits', async () => {
    const { page } = await home();
    await page.getByTitle('Settings').click();
    await page.locator('#settings-debounce').fill('45');
    await page.keyboard.press('Meta+Shift+M');
    await page.locator('.quick .big-input').waitFor();
    await page.keyboard.type('mid-edit');
    await page.keyboard.press('Enter');
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Saved “mid-edit”');
    expect(await page.locator('.quick').count()).toBe(0);
    expect(await page.locator('#settings-debounce').inputValue()).toBe('45');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('settings-debounce');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Settings saved');
    await page.close();
  });
});

describe('key caps', () => {
  // The browser here runs on Linux; the Mac case makes the page believe it
  // runs on a Mac before its script loads.
  const ON_MAC = "Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });";
  it.each([
    ['Linux', undefined, ['Ctrl+Shift+M', 'Ctrl+W', 'Ctrl+Q'], true],
    ['a Mac', ON_MAC, ['⌘⇧M', '⌘W', '⌘Q'], false],
  ] as const)('on %s the page names its own keys and takes its own shortcut', async (_os, init, caps, ctrlSaves) => {
    const [save] = caps;
    const { page, errors } = await home({ init });
    expect(await page.locator('.hint').textContent()).toBe(`${save} saves a moment from anywhere`);

    const help = page.locator('.dialog', { has: page.locator('h2', { hasText: 'How Morrowen works' }) });
    await page.getByTitle('How Morrowen works').click();
    expect(await help.locator('.shortcuts .kbd').allTextContents()).toEqual(caps);
    expect(await help.locator('.help-list li').first().textContent()).toContain(
      `Morrowen saves a moment. Or press ${save} to save one with a name.`,
    );
    await help.getByRole('button', { name: 'Got it' }).click();
    await help.waitFor({ state: 'detached' });

    // Ctrl+Shift+M stands in for the shortcut off a Mac only; Command always.
    await page.keyboard.press('Control+Shift+M');
    await page.waitForTimeout(200);
    expect(await page.locator('.quick').count()).toBe(ctrlSaves ? 1 : 0);
    if (ctrlSaves) {
      await page.locator('.quick .big-input').press('Escape');
      await page.locator('.quick').waitFor({ state: 'detached' });
    }
    await page.keyboard.press('Meta+Shift+M');
    await page.locator('.quick').waitFor();
    await page.locator('.quick .big-input').press('Escape');
    await page.locator('.quick').waitFor({ state: 'detached' });

    await card(page, 'Client Site').click();
    expect(await page.locator('.icon-btn[title^="Save a moment now"]').getAttribute('title')).toBe(
      `Save a moment now (${save})`,
    );
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('settings dialog', () => {
  it('edits, clamps, saves and reopens with the saved values', async () => {
    const { page } = await home();
    await page.getByTitle('Settings').click();
    const dlg = page.locator('.dialog.settings');
    await dlg.waitFor();
    expect(await dlg.locator('h2').textContent()).toBe('Settings Morrowen 0.1.0');
    await expect.poll(() => dlg.locator('.usage').textContent()).toBe('47 KBused on disk10moments4folders');

    const debounce = dlg.locator('#settings-debounce');
    expect(await debounce.inputValue()).toBe('30');
    await debounce.fill('');
    expect(await debounce.inputValue()).toBe('1');
    const keep = dlg.getByLabel('Days of every moment');
    await keep.fill('-3');
    expect(await keep.inputValue()).toBe('1');
    await dlg.getByLabel('Days of one moment a day').fill('45');

    const ex = dlg.locator('#settings-exclusions');
    expect(await ex.inputValue()).toBe('.git\nnode_modules\n.DS_Store');
    await ex.fill('  .git\n\n   build  \n*.tmp\n   \n');
    await dlg.getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => toast(page).locator('.msg').textContent()).toBe('Settings saved');
    expect(await dlg.count()).toBe(0);

    await page.getByTitle('Settings').click();
    await dlg.waitFor();
    expect(await dlg.locator('#settings-debounce').inputValue()).toBe('1');
    expect(await dlg.getByLabel('Days of every moment').inputValue()).toBe('1');
    expect(await dlg.getByLabel('Days of one moment a day').inputValue()).toBe('45');
    expect(await dlg.locator('#settings-exclusions').inputValue()).toBe('.git\nbuild\n*.tmp');
    await page.close();
  });

  it('drops edits on Cancel, Escape and the backdrop', async () => {
    const { page } = await home();
    const dlg = page.locator('.dialog.settings');
    const closers: Array<() => Promise<void>> = [
      () => dlg.getByRole('button', { name: 'Cancel' }).click(),
      () => page.keyboard.press('Escape'),
      () => page.mouse.click(5, 5),
    ];
    for (const close of closers) {
      await page.getByTitle('Settings').click();
      await dlg.waitFor();
      await dlg.locator('#settings-debounce').fill('99');
      await close();
      await dlg.waitFor({ state: 'detached' });
    }
    await page.getByTitle('Settings').click();
    await dlg.waitFor();
    expect(await dlg.locator('#settings-debounce').inputValue()).toBe('30');
    expect(await toast(page).count()).toBe(0);
    await page.close();
  });

  it('cleans up, switches the login item at once, and opens the help', async () => {
    const { page } = await home();
    await page.getByTitle('Settings').click();
    const dlg = page.locator('.dialog.settings');
    await dlg.waitFor();
    await dlg.getByRole('button', { name: 'Clean up old moments now' }).click();
    await expect.poll(() => toast(page).locator('.msg').textContent()).toBe('Nothing old enough to clean up');
    expect(await dlg.count()).toBe(1);

    const box = dlg.locator('.toggle-row input[type=checkbox]');
    expect(await box.isChecked()).toBe(false);
    await dlg.getByText('Open Morrowen when I log in').click();
    expect(await box.isChecked()).toBe(true);
    await dlg.getByRole('button', { name: 'Cancel' }).click();
    await page.getByTitle('Settings').click();
    await expect.poll(() => dlg.locator('.toggle-row input[type=checkbox]').isChecked()).toBe(true);

    await dlg.getByRole('button', { name: 'How Morrowen works' }).click();
    await page.locator('.dialog h2', { hasText: 'How Morrowen works' }).waitFor();
    expect(await dlg.count()).toBe(0);
    await page.close();
  });
});

describe('help dialog', () => {
  it('closes on Got it, Escape and the backdrop; offers no add while folders exist', async () => {
    const { page } = await home();
    const help = page.locator('.dialog', { has: page.locator('h2', { hasText: 'How Morrowen works' }) });
    await page.getByTitle('How Morrowen works').click();
    await help.waitFor();
    expect(await help.locator('.help-list li').count()).toBe(3);
    expect(await help.locator('.shortcuts .kbd').allTextContents()).toEqual(['Ctrl+Shift+M', 'Ctrl+W', 'Ctrl+Q']);
    expect(await help.getByRole('button', { name: 'Choose a folder…' }).count()).toBe(0);
    await help.getByRole('button', { name: 'Got it' }).click();
    await help.waitFor({ state: 'detached' });
    await page.getByTitle('How Morrowen works').click();
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    await page.getByTitle('How Morrowen works').click();
    await page.mouse.click(5, 700);
    await help.waitFor({ state: 'detached' });
    await page.close();
  });

  it('offers “Choose a folder…” when there are no folders, and it adds one', async () => {
    const { page } = await home();
    for (const name of ['Client Site', 'Thesis', 'Brand Assets', 'Invoices']) {
      await card(page, name).getByTitle('Stop tracking').click();
      await page.keyboard.press('Enter');
      await card(page, name).waitFor({ state: 'detached' });
    }
    await page.locator('.welcome').waitFor();
    await page.getByTitle('How Morrowen works').click();
    await page.getByRole('button', { name: 'Choose a folder…' }).last().click();
    await page.locator('.busy').waitFor();
    expect(await page.locator('.busy b').textContent()).toBe('Taking a first look at New Folder 1…');
    await page.locator('.busy').waitFor({ state: 'detached', timeout: 5000 });
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('New Folder 1 is protected');
    await page.close();
  });
});

describe('toast', () => {
  it('a new toast replaces the old and gets its own full time', async () => {
    const { page } = await home();
    await card(page, 'Client Site').getByTitle('Pause recording').click();
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Paused Client Site');
    await page.waitForTimeout(2500);
    await card(page, 'Thesis').getByTitle('Pause recording').click();
    await expect.poll(() => toast(page).locator('.msg').evaluate((e) => e.firstChild?.textContent)).toBe('Paused Thesis');
    const shownAt = Date.now();
    expect(await toast(page).count()).toBe(1);
    await page.waitForTimeout(2000); // past the first toast's 3.5 s
    expect(await toast(page).count()).toBe(1);
    await toast(page).waitFor({ state: 'detached', timeout: 5000 });
    expect(Date.now() - shownAt).toBeGreaterThan(3000);
    await page.close();
  });

  it('covers nothing in the smallest window: the home screen, and a tall dialog that stays open', async () => {
    const { page } = await home({ size: SMALLEST });
    await card(page, 'Thesis').getByTitle('Pause recording').click();
    await toast(page).waitFor();
    await settle(page);
    expect(await overlapping(page, '.toast', ['.folder-list', '.folder-card', '.titlebar'])).toEqual([]);
    await toast(page).getByTitle('Dismiss').click();

    // The settings are taller than this window: the card fits the window,
    // scrolls, and ends above a toast that its own clean-up shows.
    await page.getByTitle('Settings').click();
    const settings = page.locator('.dialog.settings');
    await settings.locator('.usage').waitFor();
    await page.getByRole('button', { name: 'Clean up old moments now' }).click();
    await toast(page).waitFor();
    await settle(page);
    await page.screenshot({ path: join(OUT, 'page-settings-toast-smallest.png') });
    expect(await overlapping(page, '.toast', ['.dialog.settings'])).toEqual([]);
    const box = (await settings.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(0);
    const parts = [settings.locator('h2'), ...['Clean up old moments now', 'Cancel', 'Save'].map((name) => settings.getByRole('button', { name, exact: true }))];
    for (const part of parts) {
      await part.scrollIntoViewIfNeeded();
      expect(`${await part.textContent()}: ${await hitAtCentre(part)}`).toBe(`${await part.textContent()}: true`);
    }
    await page.close();
  });

  it('Dismiss closes it at once', async () => {
    const { page } = await home();
    await card(page, 'Thesis').getByTitle('Pause recording').click();
    await toast(page).waitFor();
    expect(await toast(page).getAttribute('role')).toBe('status');
    await toast(page).getByTitle('Dismiss').click();
    await toast(page).waitFor({ state: 'detached', timeout: 1000 });
    await page.close();
  });
});
