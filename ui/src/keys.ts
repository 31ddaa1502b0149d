// Key caps as the user's own keyboard labels them. A Mac shows the symbols
// (⌘⇧M); Linux and every other desktop spell the keys out (Ctrl+Shift+M),
// matching the shortcut the app actually grabs there. Decided once, when the
// script loads, so every view names the same keys.

export interface KeyCaps {
  /** The global shortcut that saves a moment. */
  saveMoment: string;
  /** Hides the window; the app keeps running. */
  hideWindow: string;
  /** Quits the app. */
  quit: string;
}

const MAC_CAPS: KeyCaps = { saveMoment: '⌘⇧M', hideWindow: '⌘W', quit: '⌘Q' };
const OTHER_CAPS: KeyCaps = { saveMoment: 'Ctrl+Shift+M', hideWindow: 'Ctrl+W', quit: 'Ctrl+Q' };

// navigator.platform is "MacIntel" on every Mac browser; the user agent is
// the fallback where platform is empty. iPhone and iPad agents say "like Mac
// OS X" but have no such shortcuts, so only a Macintosh agent counts.
export function isMacPlatform(platform: string, userAgent: string): boolean {
  if (platform) return /^Mac/i.test(platform);
  return /Macintosh/.test(userAgent);
}

export function keyCapsFor(mac: boolean): KeyCaps {
  return mac ? MAC_CAPS : OTHER_CAPS;
}

export const isMac: boolean =
  typeof navigator !== 'undefined' && isMacPlatform(navigator.platform ?? '', navigator.userAgent ?? '');

export const keyCaps: KeyCaps = keyCapsFor(isMac);
