// Formatting helpers shared by every view. Times are local, texts use the
// system's default locale.
import type { Folder, InspectResult } from './types';

const DAY_MS = 86_400_000;

export function formatCount(n: number): string {
  return n.toLocaleString();
}

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatSize(b: number): string {
  const m = Math.abs(b);
  if (m < 1024) return `${b} bytes`;
  let v = m / 1024;
  let unit = 0;
  while (v >= 1024 && unit < SIZE_UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const num = v < 10 ? v.toFixed(1) : String(Math.round(v));
  return `${b < 0 ? '-' : ''}${num} ${SIZE_UNITS[unit]}`;
}

export function signedSize(d: number): string {
  if (d === 0) return '';
  if (d > 0) return `+${formatSize(d)}`;
  return `\u2212${formatSize(-d)}`;
}

export function clockTime(t: number): string {
  return new Date(t).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

export function midnight(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function dayKey(t: number): number {
  return midnight(t);
}

// Whole days between t's day and today. Rounded, so a day that is 23 or 25
// hours long (a daylight-saving change) still counts as one.
function daysAgo(t: number): number {
  return Math.round((midnight(Date.now()) - midnight(t)) / DAY_MS);
}

export function dayLabel(t: number): string {
  const days = daysAgo(t);
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  const sameYear = new Date(t).getFullYear() === new Date().getFullYear();
  return new Date(t).toLocaleDateString(undefined, {
    weekday: 'long',
    month: 'long',
    day: 'numeric',
    ...(sameYear ? {} : { year: 'numeric' }),
  });
}

export function whenLabel(t: number): string {
  const days = daysAgo(t);
  let day: string;
  if (days === 0) day = 'today';
  else if (days === 1) day = 'yesterday';
  else day = new Date(t).toLocaleDateString(undefined, { month: 'long', day: 'numeric' });
  return `${day} at ${clockTime(t)}`;
}

export function relativeTime(t: number): string {
  const s = Math.max(0, (Date.now() - t) / 1000);
  if (s < 45) return 'just now';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} hour${h === 1 ? '' : 's'} ago`;
  const d = Math.round(h / 24);
  if (d < 30) return `${d} day${d === 1 ? '' : 's'} ago`;
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

export function homePath(p: string): string {
  return p.replace(/^\/Users\/[^/]+/, '~').replace(/^\/home\/[^/]+/, '~');
}

export function baseName(p: string): string {
  const pieces = p.split(/[/\\]/);
  const last = pieces[pieces.length - 1];
  return last === '' ? p : last;
}

export function dirName(p: string): string {
  return p.split(/[/\\]/).slice(0, -1).join('/');
}

export function folderName(f: Folder): string {
  return f.label ? f.label : baseName(f.path);
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

export function fileNameList(paths: string[]): string {
  const names = paths.slice(0, 2).map(baseName).join(', ');
  return paths.length > 2 ? `${names} and ${paths.length - 2} more` : names;
}

export function isBigFolder(r: InspectResult): boolean {
  return r.capped || r.files > 20_000 || r.bytes > 5 * 1024 ** 3;
}

export function isImageName(name: string): boolean {
  return /\.(png|jpg|jpeg)$/i.test(name);
}

export function isPdfName(name: string): boolean {
  return /\.pdf$/i.test(name);
}
