// The look in both colour schemes, on the demo backend: the palette switch,
// the rules every view shares (what can be selected, long names cut with an
// ellipsis, a disabled button kept in place), the colours of the moment
// badges, and screenshots of the main screens in light and dark
// (e2e/.out/looks-<screen>-<scheme>.png).
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CARRIED_FONTS, launch, OUT, openPage, serveDist, settle, SMALLEST, type Browser, type Served } from './harness';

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

type Scheme = 'light' | 'dark';

// The palette values the checks below read, as the browser reports them.
const PALETTE: Record<Scheme, Record<string, string>> = {
  light: {
    bg: 'rgb(244, 241, 236)',
    faint: 'rgb(165, 157, 146)',
    accent: 'rgb(21, 94, 89)',
    amber: 'rgb(168, 105, 26)',
    accentTint: 'rgb(240, 246, 245)',
    danger: 'rgb(180, 52, 42)',
  },
  dark: {
    bg: 'rgb(21, 20, 19)',
    faint: 'rgb(111, 105, 97)',
    accent: 'rgb(63, 167, 157)',
    amber: 'rgb(224, 162, 76)',
    accentTint: 'rgb(26, 40, 38)',
    danger: 'rgb(239, 116, 104)',
  },
};

async function open(query: string, scheme: Scheme = 'light', init?: string, size?: { width: number; height: number }) {
  return openPage(browser, `${server.url}/${query}`, { dark: scheme === 'dark', init, size });
}

const style = (page: Page, selector: string, prop: string) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), prop);

const shot = (page: Page, name: string, scheme: Scheme) =>
  page.screenshot({ path: join(OUT, `looks-${name}-${scheme}.png`), animations: 'disabled' });

describe('palette', () => {
  it.each([
    // system scheme, theme parameter, palette used
    ['dark', null, 'dark'],
    ['dark', 'light', 'light'],
    ['dark', 'dark', 'dark'],
    ['light', null, 'light'],
    ['light', 'dark', 'light'],
    ['light', 'light', 'light'],
  ] as const)('a %s system with theme=%s shows the %s palette', async (system, theme, used) => {
    const { page, errors } = await open(theme === null ? '' : `?theme=${theme}`, system);
    await page.locator('.folder-card').first().waitFor();
    expect(await style(page, 'body', 'background-color')).toBe(PALETTE[used].bg);
    expect(await style(page, 'html', 'color-scheme')).toBe(used);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('main screens in light and dark', () => {
  it.each(['light', 'dark'] as const)('%s', async (scheme) => {
    const colours = PALETTE[scheme];
    const { page, errors } = await open('', scheme);
    await page.locator('.folder-card').first().waitFor();
    await shot(page, 'home', scheme);

    await page.keyboard.press('Meta+Shift+M');
    await page.locator('.quick .big-input').waitFor();
    await shot(page, 'quick-save', scheme);
    await page.locator('.quick .big-input').press('Escape');

    await page.getByTitle('Settings').click();
    await page.locator('.dialog.settings .usage').waitFor();
    await shot(page, 'settings', scheme);
    await page.keyboard.press('Escape');

    await page.getByTitle('How Morrowen works').click();
    await page.locator('.help-list').waitFor();
    await shot(page, 'help', scheme);
    await page.keyboard.press('Escape');

    await page.locator('.folder-card', { hasText: 'Thesis' }).getByTitle('Stop tracking').click();
    await page.locator('.backdrop .dialog h2').waitFor();
    await shot(page, 'confirm', scheme);
    await page.keyboard.press('Escape');

    await page.locator('.folder-card', { hasText: 'Thesis' }).getByTitle('Pause recording').click();
    await page.locator('.toast').waitFor();
    await shot(page, 'toast', scheme);
    await page.close();

    // The timeline with a named, kept moment selected.
    const tl = await open('?folder=1&moment=102', scheme);
    await tl.page.locator('.change-row').first().waitFor();
    await shot(tl.page, 'timeline', scheme);
    // Badges: automatic moments faint, moments saved by the user in the accent.
    expect(await style(tl.page, '.tl-row[data-moment-id="104"] .kind', 'color')).toBe(colours.faint);
    expect(await style(tl.page, '.tl-row[data-moment-id="102"] .kind', 'color')).toBe(colours.accent);
    expect(await style(tl.page, '.tl-row[data-moment-id="102"] .star', 'color')).toBe(colours.amber);
    expect(await style(tl.page, '.tl-row.selected', 'background-color')).toBe(colours.accentTint);
    // A day band: its label at the left, the day's count at the right end.
    const band = await tl.page.locator('.band').first().evaluate((el) => {
      const box = el.getBoundingClientRect();
      const label = el.firstElementChild!.getBoundingClientRect();
      const count = el.querySelector('.count')!.getBoundingClientRect();
      return { label: Math.round(label.left - box.left), count: Math.round(box.right - count.right) };
    });
    expect(band).toEqual({ label: 46, count: 18 });
    // Going back: amber badges on the two moments it adds.
    await tl.page.locator('.go-bar .btn.primary').click();
    await tl.page.getByRole('button', { name: 'Go back', exact: true }).click();
    await tl.page.locator('.tl-row[data-moment-id]').nth(8).waitFor();
    for (const id of [110, 111]) {
      expect(await style(tl.page, `.tl-row[data-moment-id="${id}"] .kind`, 'color')).toBe(colours.amber);
    }
    await shot(tl.page, 'timeline-gone-back', scheme);
    await tl.page.close();

    const files = await open('?folder=1&view=files&file=notes.md', scheme);
    await files.page.locator('.ver-row').nth(1).locator('button[title="Compare with the selected version"]').click();
    await files.page.locator('.code .ln.add').first().waitFor();
    await shot(files.page, 'files-compare', scheme);
    await files.page.close();

    for (const step of ['welcome', 'folder', 'mode', 'habits', 'working']) {
      const ob = await open(`?onboard=1&step=${step}`, scheme);
      await ob.page.locator('.ob-card').waitFor();
      await shot(ob.page, `onboarding-${step}`, scheme);
      await ob.page.close();
    }
    expect(errors).toEqual([]);
  });
});

describe('the smallest window in light and dark', () => {
  it.each(['light', 'dark'] as const)('%s', async (scheme) => {
    const small = (query: string) => open(query, scheme, undefined, SMALLEST);
    const tl = await small('?folder=1&moment=102');
    await tl.page.locator('.go-bar .btn.primary').click();
    await tl.page.getByRole('button', { name: 'Go back', exact: true }).click();
    await tl.page.locator('.toast .btn').waitFor();
    await tl.page.locator('.tl-row[data-moment-id="104"]').click();
    await tl.page.locator('.change-row').first().waitFor();
    await settle(tl.page);
    await shot(tl.page, 'smallest-timeline-toast', scheme);
    await tl.page.close();

    const files = await small('?folder=1&view=files&file=notes.md');
    await files.page.locator('.ver-row').nth(1).locator('button[title="Compare with the selected version"]').click();
    await files.page.locator('.code .ln.add').first().waitFor();
    await shot(files.page, 'smallest-files-compare', scheme);
    await files.page.close();

    const { page, errors } = await small('');
    await page.getByTitle('Settings').click();
    await page.locator('.dialog.settings .usage').waitFor();
    await page.getByRole('button', { name: 'Clean up old moments now' }).click();
    await page.locator('.toast').waitFor();
    await page.keyboard.press('Meta+Shift+M');
    await page.locator('.quick .big-input').waitFor();
    await settle(page);
    await shot(page, 'smallest-quick-over-settings', scheme);
    expect([...errors, ...tl.errors, ...files.errors]).toEqual([]);
    await page.close();
  });
});

describe('fonts', () => {
  interface DomNode {
    nodeId: number;
    nodeType: number;
    nodeName: string;
    nodeValue: string;
    children?: DomNode[];
    shadowRoots?: DomNode[];
  }
  interface PlatformFont {
    familyName: string;
    isCustomFont: boolean;
  }
  const TEXT_NODE = 3;
  // The fonts the browser drew each text of the page in, as "family" for a face the page was
  // given and "family (the machine's)" for one it found on the machine, each with one text drawn
  // in it.
  async function drawnIn(page: Page): Promise<Map<string, string>> {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = (await cdp.send('DOM.getDocument', { depth: -1, pierce: true })) as { root: DomNode };
    const owners: Array<{ nodeId: number; text: string }> = [];
    const walk = (node: DomNode) => {
      for (const child of [...(node.children ?? []), ...(node.shadowRoots ?? [])]) {
        if (child.nodeType === TEXT_NODE && child.nodeValue.trim() !== '') owners.push({ nodeId: node.nodeId, text: child.nodeValue.trim() });
        walk(child);
      }
    };
    walk(root);
    const fonts = new Map<string, string>();
    for (const { nodeId, text } of owners) {
      const { fonts: used } = (await cdp.send('CSS.getPlatformFontsForNode', { nodeId })) as { fonts: PlatformFont[] };
      for (const f of used) {
        const key = f.isCustomFont ? f.familyName : `${f.familyName} (the machine's)`;
        if (!fonts.has(key)) fonts.set(key, text);
      }
    }
    await cdp.detach();
    return fonts;
  }
  const ON_MAC = "Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });";

  it('draws every text of the main screens in the typefaces the tests carry, key caps and code included', async () => {
    const seen = new Map<string, string>();
    const note = async (page: Page) => {
      for (const [font, text] of await drawnIn(page)) if (!seen.has(font)) seen.set(font, text);
    };

    const home = await open('', 'light', ON_MAC);
    await home.page.locator('.folder-card').first().waitFor();
    await home.page.locator('.folder-card', { hasText: 'Thesis' }).getByTitle('Pause recording').click();
    await home.page.locator('.toast').waitFor();
    await note(home.page);
    await home.page.getByTitle('How Morrowen works').click();
    await home.page.locator('.shortcuts .kbd').first().waitFor();
    await note(home.page);
    await home.page.keyboard.press('Escape');
    await home.page.getByTitle('Settings').click();
    await home.page.locator('.dialog.settings .usage').waitFor();
    await note(home.page);
    await home.page.close();

    const timeline = await open('?folder=1&moment=102');
    await timeline.page.locator('.change-row').first().waitFor();
    await note(timeline.page);
    await timeline.page.close();

    const files = await open('?folder=1&view=files&file=notes.md');
    await files.page.locator('.ver-row').nth(1).locator('button[title="Compare with the selected version"]').click();
    await files.page.locator('.code .ln.add').first().waitFor();
    await note(files.page);
    await files.page.close();

    const habits = await open('?onboard=1&step=habits', 'light', ON_MAC);
    await habits.page.locator('.facts .kbd.big').waitFor();
    await note(habits.page);
    await habits.page.close();

    expect([...seen].map(([font, text]) => `${font}: ${text}`).sort()).toEqual(
      [CARRIED_FONTS.sans, CARRIED_FONTS.mono].map((font) => `${font}: ${seen.get(font)}`).sort(),
    );
  });
});

describe('shared look rules', () => {
  it('lets only inputs, the code view and text marked selectable be selected', async () => {
    const { page } = await open('?folder=1&view=files&file=notes.md');
    await page.locator('.code .tx').first().waitFor();
    await page.evaluate(() => {
      const p = document.createElement('p');
      p.className = 'selectable';
      p.id = 'sel-probe';
      document.body.append(p);
    });
    const cases: Array<[string, string]> = [
      ['.file-row .n', 'none'],
      ['.ver-row .t', 'none'],
      ['.segmented button', 'none'],
      ['.title-stack .t', 'none'],
      ['.code .tx', 'text'],
      ['.search input', 'text'],
      ['#sel-probe', 'text'],
    ];
    for (const [selector, want] of cases) expect(`${selector}: ${await style(page, selector, 'user-select')}`).toBe(`${selector}: ${want}`);
    await page.close();
  });

  it('cuts long folder names and paths with an ellipsis instead of wrapping', async () => {
    const long = `/Users/you/${'Very long folder name '.repeat(12).trim()}`;
    const bridge = `(() => {
      const folder = { id: 1, path: ${JSON.stringify(long)}, label: null, mode: 'continuous', autoIntervalSecs: 600,
        createdAt: 0, lastSnapshotAt: null, snapshotCount: 0, paused: false, exists: true };
      const answers = { list_folders: () => [folder], get_onboarded: () => true, list_snapshots: () => [], list_files: () => [] };
      window.__MORROWEN_BRIDGE__ = {
        invoke: (name) => Promise.resolve(answers[name] ? answers[name]() : null),
        listen: () => Promise.resolve(() => {}),
      };
    })();`;
    const { page, errors } = await open('', 'light', bridge);
    const cut = (selector: string) =>
      page.locator(selector).evaluate((el) => ({
        cut: el.scrollWidth > el.clientWidth,
        overflow: getComputedStyle(el).textOverflow,
        oneLine: el.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(el).fontSize) * 1.45,
      }));
    await page.locator('.folder-card').waitFor();
    for (const selector of ['.folder-card .name', '.folder-card .path']) {
      expect(await cut(selector), selector).toEqual({ cut: true, overflow: 'ellipsis', oneLine: true });
    }
    await page.locator('.folder-card').click();
    for (const selector of ['.title-stack .t', '.title-stack .s']) {
      expect(await cut(selector), selector).toEqual({ cut: true, overflow: 'ellipsis', oneLine: true });
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it.each([
    ['Linux', 'linux', undefined],
    ['a Mac', 'mac', "Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });"],
  ])('on %s keeps every key cap on one line and inside its place', async (_os, slug, init) => {
    const capFits = (page: Page, selector: string) =>
      page.locator(selector).evaluateAll((els) =>
        els.map((el) => {
          const lineHeight = parseFloat(getComputedStyle(el).fontSize) * 1.5;
          return { text: el.textContent, fits: el.scrollWidth <= el.clientWidth, oneLine: el.getBoundingClientRect().height < 1.5 * lineHeight + 4 };
        }),
      );
    const allFit = (caps: Array<{ text: string | null; fits: boolean; oneLine: boolean }>) =>
      caps.map(({ text, fits, oneLine }) => `${text}: ${fits && oneLine ? 'fits' : 'broken'}`);

    const { page, errors } = await open('', 'light', init);
    await page.locator('.hint .kbd').waitFor();
    const hint = await capFits(page, '.hint .kbd');
    expect(allFit(hint)).toEqual(hint.map((c) => `${c.text}: fits`));
    await page.getByTitle('How Morrowen works').click();
    const help = await capFits(page, '.shortcuts .kbd');
    expect(help).toHaveLength(3);
    expect(allFit(help)).toEqual(help.map((c) => `${c.text}: fits`));
    await shot(page, `keys-help-${slug}`, 'light');
    await page.close();

    // The habits step: the big cap stays inside the icon column, and the
    // texts of all three facts still start at the same place.
    const ob = await open('?onboard=1&step=habits', 'light', init);
    await ob.page.locator('.facts .kbd.big').waitFor();
    const big = await capFits(ob.page, '.facts .kbd.big');
    expect(allFit(big)).toEqual(big.map((c) => `${c.text}: fits`));
    const rows = await ob.page.locator('.facts > *').evaluateAll((els) =>
      els.map((row) => {
        const [ico, text] = Array.from(row.children).map((c) => c.getBoundingClientRect());
        const box = row.getBoundingClientRect();
        return { icoInRow: ico.left >= box.left && ico.right <= box.right, gap: text.left - ico.right, textLeft: text.left };
      }),
    );
    expect(rows).toHaveLength(3);
    for (const row of rows) {
      expect(row.icoInRow).toBe(true);
      expect(row.gap).toBeGreaterThanOrEqual(10);
      expect(row.textLeft).toBe(rows[0].textLeft);
    }
    await shot(ob.page, `keys-habits-${slug}`, 'light');
    expect(ob.errors).toEqual([]);
    expect(errors).toEqual([]);
    await ob.page.close();
  });

  it('keeps a disabled button in its place at 45 % opacity', async () => {
    // Invoices is paused: its view offers no save.
    const { page } = await open('?folder=4');
    const save = page.getByTitle('Save a moment now (Ctrl+Shift+M)');
    await save.waitFor();
    expect(await save.isDisabled()).toBe(true);
    expect(await save.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.45');
    const box = await save.boundingBox();
    expect([box?.width, box?.height]).toEqual([34, 34]);
    await page.close();
  });
});
