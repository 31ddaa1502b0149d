import type { BusyInfo } from '../types';
import { useLayer } from './layers';

export function BusyOverlay({ busy }: { busy: BusyInfo }) {
  const layer = useLayer();
  return (
    <div ref={layer.ref} className="busy" style={{ zIndex: layer.z }} inert={!layer.top}>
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
