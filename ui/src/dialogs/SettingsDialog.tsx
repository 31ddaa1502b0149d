import { useEffect, useState } from 'react';
import { api, loginItemApi } from '../backend';
import { formatSize } from '../format';
import type { Settings, StorageUsage } from '../types';
import { Backdrop } from './Backdrop';
import { useLayer } from './layers';

type NumberKey = 'debounceSecs' | 'retentionKeepDays' | 'retentionDailyDays';

/** A number field's value: at least 1; empty or unreadable counts as 1. */
export function clampedValue(text: string): number {
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n)) return 1;
  return Math.max(1, n);
}

/** The exclusions text as a list: trimmed lines, empty ones dropped. */
export function exclusionsFromText(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function cleanUpMessage(removed: number): string {
  return removed === 0 ? 'Nothing old enough to clean up' : `Cleaned up ${removed} old moments`;
}

export interface SettingsDialogProps {
  onClose: () => void;
  onDone: (msg: string) => void;
  onReplayTour: () => void;
}

export function SettingsDialog({ onClose, onDone, onReplayTour }: SettingsDialogProps) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [exclusionsText, setExclusionsText] = useState('');
  const [usage, setUsage] = useState<StorageUsage | null>(null);
  const [loginItem, setLoginItem] = useState<boolean | null>(null);
  const [cleaning, setCleaning] = useState(false);
  // Escape closes it even before the settings arrive, while it shows nothing.
  const layer = useLayer({ onEscape: onClose, shown: settings !== null });

  useEffect(() => {
    let live = true;
    api
      .getSettings()
      .then((s) => {
        if (!live) return;
        setSettings(s);
        setExclusionsText(s.exclusions.join('\n'));
      })
      .catch(() => {});
    api
      .storageUsage()
      .then((u) => live && setUsage(u))
      .catch(() => {});
    loginItemApi
      .isEnabled()
      .then((on) => live && setLoginItem(on))
      .catch(() => live && setLoginItem(false));
    return () => {
      live = false;
    };
  }, []);

  if (!settings) return null;

  const clampedNumber = (key: NumberKey) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const value = clampedValue(e.target.value);
    setSettings((s) => (s ? { ...s, [key]: value } : s));
  };

  const toggleLoginItem = async () => {
    const before = loginItem ?? false;
    const next = !before;
    setLoginItem(next);
    try {
      await loginItemApi.set(next);
    } catch {
      setLoginItem(before);
    }
  };

  const saveSettings = async () => {
    try {
      await api.setSettings({ ...settings, exclusions: exclusionsFromText(exclusionsText) });
    } catch {
      return;
    }
    onDone('Settings saved');
    onClose();
  };

  const cleanUpNow = async () => {
    setCleaning(true);
    try {
      const outcome = await api.pruneNow();
      const u = await api.storageUsage();
      setUsage(u);
      onDone(cleanUpMessage(outcome.snapshotsRemoved));
    } catch {
      // Nothing to report; the button becomes usable again.
    } finally {
      setCleaning(false);
    }
  };

  return (
    <Backdrop layer={layer} onClose={onClose}>
      <div className="dialog settings" role="dialog" aria-modal="true" aria-label="Settings">
        <h2>
          Settings <span className="muted">Morrowen 0.1.0</span>
        </h2>
        <p className="muted">
          Everything stays on this computer, in <span className="mono">~/.morrowen</span>.
        </p>
        {usage ? (
          <div className="usage">
            <div>
              <b>{formatSize(usage.blobsBytes)}</b>
              <span>used on disk</span>
            </div>
            <div>
              <b>{usage.snapshotCount}</b>
              <span>moments</span>
            </div>
            <div>
              <b>{usage.folderCount}</b>
              <span>folders</span>
            </div>
          </div>
        ) : null}
        {loginItem !== null ? (
          <label className="toggle-row" style={{ paddingBottom: 14 }}>
            <input type="checkbox" checked={loginItem} onChange={() => void toggleLoginItem()} />
            <span>
              <b>Open Morrowen when I log in</b>
              Starts quietly in the menu bar, so folders stay protected after a restart.
            </span>
          </label>
        ) : null}
        <div className="field">
          <label htmlFor="settings-debounce">Save a moment after I stop editing for</label>
          <div className="row2">
            <div className="inline">
              <input
                id="settings-debounce"
                type="number"
                min={5}
                value={settings.debounceSecs}
                onChange={clampedNumber('debounceSecs')}
              />
              <span className="muted">seconds</span>
            </div>
          </div>
        </div>
        <div className="field">
          <span className="label">Keep history</span>
          <div className="row2">
            <div>
              <input
                type="number"
                min={1}
                aria-label="Days of every moment"
                value={settings.retentionKeepDays}
                onChange={clampedNumber('retentionKeepDays')}
              />
              <span className="help">days of every moment</span>
            </div>
            <div>
              <input
                type="number"
                min={1}
                aria-label="Days of one moment a day"
                value={settings.retentionDailyDays}
                onChange={clampedNumber('retentionDailyDays')}
              />
              <span className="help">days of one moment a day</span>
            </div>
          </div>
          <span className="help">Starred moments are always kept.</span>
        </div>
        <div className="field">
          <label htmlFor="settings-exclusions">Never save (one per line)</label>
          <textarea
            id="settings-exclusions"
            value={exclusionsText}
            onChange={(e) => setExclusionsText(e.target.value)}
            spellCheck={false}
          />
        </div>
        <div className="actions">
          <div className="left">
            <button className="btn quiet" disabled={cleaning} onClick={() => void cleanUpNow()}>
              {cleaning ? 'Cleaning…' : 'Clean up old moments now'}
            </button>
            <button className="btn quiet" onClick={onReplayTour}>
              How Morrowen works
            </button>
          </div>
          <div className="right">
            <button className="btn" onClick={onClose}>
              Cancel
            </button>
            <button className="btn primary" onClick={() => void saveSettings()}>
              Save
            </button>
          </div>
        </div>
      </div>
    </Backdrop>
  );
}
