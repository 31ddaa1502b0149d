import { describe, expect, it } from 'vitest';
import { clampedValue, cleanUpMessage, exclusionsFromText } from '../src/dialogs/SettingsDialog';

describe('settings helpers', () => {
  it.each([
    ['', 1],
    ['   ', 1],
    ['abc', 1],
    ['0', 1],
    ['-4', 1],
    ['1', 1],
    ['5', 5],
    ['30', 30],
    ['2.5', 2.5],
  ])('number field %j → %d', (text, value) => {
    expect(clampedValue(text)).toBe(value);
  });

  it('keeps trimmed, non-empty exclusion lines in order, duplicates included', () => {
    expect(exclusionsFromText('.git\n\n   node_modules  \n\t*.log\n.git\n   \n')).toEqual(['.git', 'node_modules', '*.log', '.git']);
    expect(exclusionsFromText('')).toEqual([]);
  });

  it('reports a clean-up by its bare count', () => {
    expect(cleanUpMessage(0)).toBe('Nothing old enough to clean up');
    expect(cleanUpMessage(1)).toBe('Cleaned up 1 old moments');
    expect(cleanUpMessage(1240)).toBe('Cleaned up 1240 old moments');
  });
});
