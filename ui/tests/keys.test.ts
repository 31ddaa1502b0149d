import { afterEach, describe, expect, it, vi } from 'vitest';
import { isMacPlatform } from '../src/keys';

const MAC_UA =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15';
const LINUX_WEBKIT_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const LINUX_CHROMIUM_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36';
const IPHONE_UA =
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';

describe('isMacPlatform', () => {
  it.each([
    ['MacIntel', MAC_UA, true],
    ['MacIntel', '', true],
    ['', MAC_UA, true],
    // The Linux shell's web view and Chromium both mention Safari/AppleWebKit.
    ['Linux x86_64', LINUX_WEBKIT_UA, false],
    ['Linux x86_64', LINUX_CHROMIUM_UA, false],
    ['', LINUX_WEBKIT_UA, false],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', false],
    ['iPhone', IPHONE_UA, false],
    ['', IPHONE_UA, false],
    ['', '', false],
  ])('platform %j, agent %j → %s', (platform, agent, mac) => {
    expect(isMacPlatform(platform, agent)).toBe(mac);
  });
});

describe('keyCaps, decided when the module loads', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  async function loadOn(nav: { platform: string; userAgent: string } | undefined) {
    vi.resetModules();
    vi.stubGlobal('navigator', nav);
    return import('../src/keys');
  }

  it('shows the Mac symbols on a Mac', async () => {
    const keys = await loadOn({ platform: 'MacIntel', userAgent: MAC_UA });
    expect(keys.isMac).toBe(true);
    expect(keys.keyCaps).toEqual({ saveMoment: '⌘⇧M', hideWindow: '⌘W', quit: '⌘Q' });
  });

  it.each([
    ['Linux', { platform: 'Linux x86_64', userAgent: LINUX_WEBKIT_UA }],
    ['no navigator at all', undefined],
  ])('spells the Ctrl keys out on %s', async (_name, nav) => {
    const keys = await loadOn(nav);
    expect(keys.isMac).toBe(false);
    expect(keys.keyCaps).toEqual({ saveMoment: 'Ctrl+Shift+M', hideWindow: 'Ctrl+W', quit: 'Ctrl+Q' });
  });
});
