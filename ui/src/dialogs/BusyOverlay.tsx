import type { BusyInfo } from '../types';

export function BusyOverlay({ busy }: { busy: BusyInfo }) {
  return (
    <div className="busy">
      <div className="dialog">
        <span className="spinner lg" />
        <div>
          <b>{busy.title}</b>
          <div className="muted">{busy.sub}</div>
        </div>
      </div>
    </div>
  );
}
