// Test harness: serves the built page (dist/) on loopback under the same
// content-security policy as the shell, and drives the system's Chromium
// through playwright-core. Never downloads a browser.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Locator, type Page } from 'playwright-core';

const HERE = fileURLToPath(new URL('.', import.meta.url));
export const DIST = resolve(HERE, '..', 'dist');
const MODULES = resolve(HERE, '..', 'node_modules');
export const OUT = resolve(HERE, '.out');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export interface Served {
  url: string;
  requests: string[];
  close: () => Promise<void>;
}

export async function serveDist(): Promise<Served> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/ is missing: run `npm run build` first');
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    requests.push(path);
    const rel = path === '/' ? 'index.html' : path.slice(1);
    const file = normalize(join(DIST, rel));
    if (!file.startsWith(DIST + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': CSP,
      'cache-control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

async function waitForChromium(): Promise<void> {
  // scripts/install-deps.sh may still be installing it.
  const deadline = Date.now() + 5 * 60_000;
  while (!existsSync(CHROMIUM)) {
    if (Date.now() > deadline) throw new Error(`${CHROMIUM} not found`);
    await new Promise((r) => setTimeout(r, 2000));
  }
}

// The page asks for the desktop's own typefaces by name and falls back to the machine's default
// sans-serif and monospace. Which of them a machine has decides every width, wrap and ellipsis the
// tests measure, so each page the tests open gets one typeface of its own under every name the page
// asks for: DejaVu Sans and DejaVu Sans Mono, regular and bold, from the font files in
// node_modules. They are handed to the page as bytes, so they are ready the moment they are added:
// no load to wait for, and nothing fetched past the page's content-security policy.
// looks.test.ts checks that every text on the main screens is drawn in them.
export const CARRIED_FONTS = { sans: 'DejaVu Sans', mono: 'DejaVu Sans Mono' };
const PAGE_FAMILIES = {
  sans: ['-apple-system', 'BlinkMacSystemFont', 'SF Pro Text', 'Segoe UI', 'Roboto'],
  mono: ['ui-monospace', 'SF Mono', 'SFMono-Regular', 'Menlo'],
};

function carriedFontsScript(): string {
  const face = (pkg: string, weight: number) =>
    readFileSync(join(MODULES, '@fontsource', pkg, 'files', `${pkg}-latin-${weight}-normal.woff2`)).toString('base64');
  const faces = [400, 700].flatMap((weight) => [
    { families: PAGE_FAMILIES.sans, weight, data: face('dejavu-sans', weight) },
    { families: PAGE_FAMILIES.mono, weight, data: face('dejavu-mono', weight) },
  ]);
  return `(() => {
    for (const { families, weight, data } of ${JSON.stringify(faces)}) {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      for (const family of families) document.fonts.add(new FontFace(family, bytes, { weight: String(weight) }));
    }
  })();`;
}

export interface Browser {
  context: BrowserContext;
  close: () => Promise<void>;
}

/** Starts Chromium; `locale` is the one the page formats dates and numbers in. */
export async function launch(opts: { locale?: string } = {}): Promise<Browser> {
  await waitForChromium();
  const profile = mkdtempSync(join(tmpdir(), 'morrowen-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30_000,
    viewport: { width: 1180, height: 760 },
    locale: opts.locale ?? 'en-US',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  await context.addInitScript(carriedFontsScript());
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface OpenPage {
  page: Page;
  /** Page errors and console errors (CSP violations included). */
  errors: string[];
}

/**
 * Opens the page; `init` runs in the page before its own script and `size`
 * is the window's inner size.
 */
export async function openPage(
  browser: Browser,
  url: string,
  opts: { init?: string; dark?: boolean; size?: { width: number; height: number } } = {},
): Promise<OpenPage> {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(10_000);
  if (opts.size) await page.setViewportSize(opts.size);
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    // The browser asks for /favicon.ico on its own; the page has none.
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) errors.push(m.text());
  });
  await page.emulateMedia({ colorScheme: opts.dark ? 'dark' : 'light' });
  if (opts.init) await page.addInitScript(opts.init);
  await page.goto(url);
  return { page, errors };
}

/** The smallest window the app allows. */
export const SMALLEST = { width: 900, height: 580 };

/** Waits until every finite animation on the page (a toast rising, a dialog popping) has ended. */
export function settle(page: Page): Promise<unknown> {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

/**
 * The elements matching `selectors` whose boxes intersect the box of the
 * first element matching `over`, each named by its selector and text.
 */
export function overlapping(page: Page, over: string, selectors: string[]): Promise<string[]> {
  return page.evaluate(
    ({ over, selectors }) => {
      const o = document.querySelector(over)!.getBoundingClientRect();
      const hits: string[] = [];
      for (const sel of selectors) {
        for (const el of Array.from(document.querySelectorAll(sel))) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          if (r.left < o.right && o.left < r.right && r.top < o.bottom && o.top < r.bottom) {
            hits.push(`${sel} “${(el.textContent ?? '').slice(0, 40)}”`);
          }
        }
      }
      return hits;
    },
    { over, selectors },
  );
}

/** For each element of `elements`: is it what a click at its centre lands on? */
export function hitAtCentre(elements: Locator): Promise<boolean[]> {
  return elements.evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit !== null && el.contains(hit);
    }),
  );
}
