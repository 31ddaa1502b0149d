// The first-run flow: five steps from a welcome to the first protected folder.
import { useEffect, useRef, useState } from 'react';
import { api, chooseFolder, DRAG_REGION_ATTR, errorText, insideShell, loginItemApi, previewParams } from '../backend';
import { baseName, formatCount, formatSize, homePath, isBigFolder } from '../format';
import {
  BrandMark,
  CheckIcon,
  ChevronLeftIcon,
  ClockIcon,
  FolderIcon,
  PencilIcon,
  PlusCircleIcon,
  SaveMomentIcon,
  SwapIcon,
} from '../icons';
import { keyCaps } from '../keys';
import type { Folder, FolderMode, InspectResult } from '../types';

export const onboardingSteps = ['welcome', 'folder', 'mode', 'habits', 'working'] as const;
export type OnboardingStep = (typeof onboardingSteps)[number];

/** The made-up folder that "Another folder…" picks in the browser preview. */
export const PREVIEW_OTHER_FOLDER = '/Users/you/Projects/Client Site';

/** The prepared check used when the preview starts past the folder step. */
export const previewFolderCheck: InspectResult = {
  path: '/Users/you/Developer',
  name: 'Developer',
  ok: true,
  reason: null,
  files: 1240,
  bytes: 380_000_000,
  capped: false,
};

/** The step the preview starts at (`step` parameter), or null for the normal start. */
export const previewStartStep: string | null = insideShell ? null : previewParams.get('step');

const drag = { [DRAG_REGION_ATTR]: '' };

export interface OnboardingProps {
  onDone: (folder: Folder | null) => void;
}

export function Onboarding({ onDone }: OnboardingProps) {
  const [step, setStep] = useState<string>(previewStartStep ?? 'welcome');
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [check, setCheck] = useState<InspectResult | null>(
    previewStartStep !== null && previewStartStep !== 'folder' ? previewFolderCheck : null,
  );
  const [looking, setLooking] = useState<string | null>(null);
  const [mode, setMode] = useState<FolderMode>('continuous');
  const [openAtLogin, setOpenAtLogin] = useState(true);
  const [added, setAdded] = useState<Folder | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    api.suggestedFolders().then(
      (s) => alive.current && setSuggestions(Array.isArray(s) ? s : []),
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, []);

  async function inspectChoice(path: string) {
    setLooking(path);
    setCheck(null);
    try {
      const r = await api.inspectFolder(path);
      if (alive.current) setCheck(r);
    } catch {
      // The status line stays empty and Continue stays disabled.
    } finally {
      if (alive.current) setLooking(null);
    }
  }

  async function pickOtherFolder() {
    let path: string | null;
    if (insideShell) {
      try {
        path = await chooseFolder();
      } catch {
        return;
      }
    } else {
      path = PREVIEW_OTHER_FOLDER;
    }
    if (typeof path === 'string') await inspectChoice(path);
  }

  async function protectChosenFolder() {
    if (!check) return;
    const target = check;
    setStep('working');
    setFailure(null);
    try {
      await loginItemApi.set(openAtLogin);
    } catch {
      // A failed login-item change is not worth stopping for.
    }
    try {
      const f = await api.addFolder(target.path, null, mode);
      if (alive.current) setAdded(f);
    } catch (e) {
      if (alive.current) setFailure(errorText(e));
    }
  }

  async function finishOnboarding() {
    try {
      await api.setOnboarded(true);
    } catch {
      // Stay on the success state; the button can be pressed again.
      return;
    }
    onDone(added);
  }

  const stepIndex = onboardingSteps.indexOf(step as OnboardingStep);
  const hasBack = step === 'folder' || step === 'mode' || step === 'habits';
  const goBack = () => setStep(onboardingSteps[stepIndex - 1]);

  return (
    <div className="onboard">
      <div className="titlebar" {...drag}>
        {hasBack ? (
          <button type="button" className="back-btn" onClick={goBack}>
            <ChevronLeftIcon />
            Back
          </button>
        ) : null}
        <div className="spacer" {...drag} />
        <div className="dots" {...drag} aria-hidden="true">
          {onboardingSteps.map((s, i) => (
            <span key={s} className={i === stepIndex ? 'on' : stepIndex >= 0 && i < stepIndex ? 'done' : undefined} {...drag} />
          ))}
        </div>
        <div className="spacer" {...drag} />
        {hasBack ? <div style={{ width: 82, flexShrink: 0 }} {...drag} /> : null}
      </div>
      <div className="ob-body">
        {step === 'welcome' && <WelcomeStep onNext={() => setStep('folder')} />}
        {step === 'folder' && (
          <FolderStep
            suggestions={suggestions}
            check={check}
            looking={looking}
            onInspect={inspectChoice}
            onOther={pickOtherFolder}
            onNext={() => setStep('mode')}
          />
        )}
        {step === 'mode' && check && <ModeStep mode={mode} onMode={setMode} onNext={() => setStep('habits')} />}
        {step === 'habits' && check && (
          <HabitsStep name={check.name} openAtLogin={openAtLogin} onOpenAtLogin={setOpenAtLogin} onProtect={protectChosenFolder} />
        )}
        {step === 'working' && check && (
          <WorkingStep
            check={check}
            added={added}
            failure={failure}
            onRetry={() => setStep('folder')}
            onFinish={finishOnboarding}
          />
        )}
      </div>
    </div>
  );
}

function WelcomeStep({ onNext }: { onNext: () => void }) {
  return (
    <div className="ob-card">
      <BrandMark size={64} />
      <h1>Never lose a version of your work</h1>
      <p className="lede">
        Morrowen keeps a quiet history of the folders you choose. When something goes wrong, put the whole folder back
        to any moment — and back again if that wasn’t it.
      </p>
      <OnboardingIllustration />
      <button type="button" className="btn primary big" onClick={onNext}>
        Get started
      </button>
      <p className="fine">Everything stays on this computer. No account, no cloud.</p>
    </div>
  );
}

interface FolderStepProps {
  suggestions: string[];
  check: InspectResult | null;
  looking: string | null;
  onInspect: (path: string) => void;
  onOther: () => void;
  onNext: () => void;
}

function FolderStep({ suggestions, check, looking, onInspect, onOther, onNext }: FolderStepProps) {
  return (
    <div className="ob-card wide">
      <h1>Which folder should Morrowen protect?</h1>
      <p className="lede">Pick the one you’d hate to lose. You can add more later.</p>
      <div className="choices">
        {suggestions.map((p) => (
          <button
            type="button"
            key={p}
            className={`choice${p === check?.path || p === looking ? ' active' : ''}`}
            onClick={() => onInspect(p)}
          >
            <FolderIcon />
            <div className="c-t">{baseName(p)}</div>
            <div className="c-d mono">{homePath(p)}</div>
          </button>
        ))}
        <button type="button" className="choice dashed" onClick={onOther}>
          <PlusCircleIcon />
          <div className="c-t">Another folder…</div>
          <div className="c-d">Any folder on this computer</div>
        </button>
      </div>
      <CheckLine check={check} looking={looking} />
      <button type="button" className="btn primary big" disabled={!(check && check.ok)} onClick={onNext}>
        Continue
      </button>
    </div>
  );
}

/** The status line under the folder choices; its height is kept when empty. */
export function CheckLine({ check, looking }: { check: InspectResult | null; looking: string | null }) {
  let body = null;
  if (looking !== null) {
    body = (
      <span className="muted">
        <span className="spinner" /> Looking inside {baseName(looking)}…
      </span>
    );
  } else if (check && !check.ok) {
    body = <span className="bad">{check.reason}</span>;
  } else if (check) {
    const big = isBigFolder(check);
    body = (
      <span className={big ? 'warn' : 'good'}>
        <b>{check.name}</b>
        {' · '}
        {check.capped ? 'more than ' : ''}
        {formatCount(check.files)}
        {' files · '}
        {check.capped ? 'at least ' : ''}
        {formatSize(check.bytes)}
        {big ? ' — that’s big. The first look may take a few minutes; later moments are quick.' : ''}
      </span>
    );
  }
  return <div className="check-line">{body}</div>;
}

function ModeStep({ mode, onMode, onNext }: { mode: FolderMode; onMode: (m: FolderMode) => void; onNext: () => void }) {
  return (
    <div className="ob-card wide">
      <h1>When should it save a moment?</h1>
      <p className="lede">You can change this any time, per folder.</p>
      <div className="choices two">
        <button
          type="button"
          className={`choice tall${mode === 'continuous' ? ' active' : ''}`}
          onClick={() => onMode('continuous')}
        >
          <PencilIcon />
          <div className="c-t">
            Automatically <span className="pill accent">Recommended</span>
          </div>
          <div className="c-d">A few seconds after you stop editing, every time. You never have to think about it.</div>
        </button>
        <button type="button" className={`choice tall${mode === 'manual' ? ' active' : ''}`} onClick={() => onMode('manual')}>
          <SaveMomentIcon />
          <div className="c-t">Only when I ask</div>
          <div className="c-d">
            Press {keyCaps.saveMoment} or the button before a big change — like “before the rebrand”.
          </div>
        </button>
      </div>
      <button type="button" className="btn primary big" onClick={onNext}>
        Continue
      </button>
    </div>
  );
}

interface HabitsStepProps {
  name: string;
  openAtLogin: boolean;
  onOpenAtLogin: (on: boolean) => void;
  onProtect: () => void;
}

function HabitsStep({ name, openAtLogin, onOpenAtLogin, onProtect }: HabitsStepProps) {
  return (
    <div className="ob-card wide">
      <h1>Good to know</h1>
      <div className="facts">
        <div>
          <span className="kbd big">{keyCaps.saveMoment}</span>
          <div>
            <b>Save a moment from anywhere</b>
            <div>Give it a name so it’s easy to find later.</div>
          </div>
        </div>
        <div>
          <span className="fact-ico">
            <ClockIcon />
          </span>
          <div>
            <b>Lives in your menu bar</b>
            <div>Closing the window doesn’t stop it. Quit from the menu bar icon.</div>
          </div>
        </div>
        <div>
          <span className="fact-ico">
            <SwapIcon />
          </span>
          <div>
            <b>Going back is always undoable</b>
            <div>Morrowen saves how things look right before, every time.</div>
          </div>
        </div>
      </div>
      <label className="toggle-row">
        <input type="checkbox" checked={openAtLogin} onChange={(e) => onOpenAtLogin(e.target.checked)} />
        <div>
          <b>Open Morrowen when I log in</b>
          <div className="muted">So your folders stay protected after a restart.</div>
        </div>
      </label>
      <button type="button" className="btn primary big" onClick={onProtect}>
        Protect {name}
      </button>
    </div>
  );
}

interface WorkingStepProps {
  check: InspectResult;
  added: Folder | null;
  failure: string | null;
  onRetry: () => void;
  onFinish: () => void;
}

function WorkingStep({ check, added, failure, onRetry, onFinish }: WorkingStepProps) {
  if (failure !== null) {
    return (
      <div className="ob-card">
        <div className="big-state bad">!</div>
        <h1>That didn’t work</h1>
        <p className="lede">{failure}</p>
        <button type="button" className="btn primary big" onClick={onRetry}>
          Pick another folder
        </button>
      </div>
    );
  }
  if (added) {
    return (
      <div className="ob-card">
        <div className="big-state good">
          <CheckIcon size={34} />
        </div>
        <h1>{check.name} is protected</h1>
        <p className="lede">
          Your first moment is saved.{' '}
          {added.mode === 'continuous'
            ? 'From now on, every change is saved a few seconds after you stop editing.'
            : `Press ${keyCaps.saveMoment} whenever you want to save another.`}
        </p>
        <div className="try">
          <b>Try it now:</b> change any file in {check.name}, wait a few seconds, then open your timeline and go back.
        </div>
        <button type="button" className="btn primary big" onClick={onFinish}>
          Open my timeline
        </button>
      </div>
    );
  }
  return (
    <div className="ob-card">
      <div className="big-state">
        <span className="spinner lg" />
      </div>
      <h1>Taking a first look at {check.name}…</h1>
      <p className="lede">
        Saving a copy of {check.capped ? 'more than ' : ''}
        {formatCount(check.files)} files. Files that never change are stored once, no matter how many moments you keep.
      </p>
    </div>
  );
}

/** The small timeline picture of the welcome step. */
export function OnboardingIllustration() {
  return (
    <div className="illu" aria-hidden="true">
      <div className="illu-row">
        <span className="d" />
        <span className="tm">2:17 PM</span>
        <span>1 file changed</span>
      </div>
      <div className="illu-row sel">
        <span className="d" />
        <span className="tm">9:17 AM</span>
        <span>“before the rebrand”</span>
      </div>
      <div className="illu-row">
        <span className="d" />
        <span className="tm">Yesterday</span>
        <span>3 files changed</span>
      </div>
      <div className="illu-go">Go back to 9:17 AM</div>
    </div>
  );
}
