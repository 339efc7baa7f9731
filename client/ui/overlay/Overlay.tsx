import { MicOff, Volume2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { EMPTY_OVERLAY_PAYLOAD, onVoiceOverlay, type OverlayPayload, type OverlayTalker } from '../../core/bridge';
import { useT } from '../../core/i18n';

/** Keeps only well-formed talkers: the payload crosses the host boundary. */
export function readPayload(raw: unknown): OverlayPayload {
  if (!raw || typeof raw !== 'object') return EMPTY_OVERLAY_PAYLOAD;
  const p = raw as { room?: unknown; talkers?: unknown };
  const talkers: OverlayTalker[] = Array.isArray(p.talkers)
    ? p.talkers
        .filter((t): t is Record<string, unknown> => !!t && typeof t === 'object' && typeof (t as OverlayTalker).identity === 'string')
        .map((t) => ({
          identity: t.identity as string,
          name: typeof t.name === 'string' ? t.name : String(t.identity),
          speaking: t.speaking === true,
          micOn: t.micOn !== false,
        }))
    : [];
  return { room: typeof p.room === 'string' ? p.room : null, talkers };
}

/** Who is in the user's voice room, drawn over the game by the host's overlay window. */
export function Overlay({ initial = EMPTY_OVERLAY_PAYLOAD }: { initial?: OverlayPayload }) {
  const t = useT();
  const [state, setState] = useState<OverlayPayload>(initial);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void onVoiceOverlay((payload) => setState(readPayload(payload))).then((unlisten) => {
      if (gone) unlisten();
      else off = unlisten;
    });
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  if (state.talkers.length === 0) return null;
  return (
    <div className="ov">
      <div className="ov-head">
        <Volume2 size={12} aria-hidden />
        <span>{state.room ?? t('voice.voice')}</span>
      </div>
      {state.talkers.map((talker) => (
        <div key={talker.identity} className={'ov-talker' + (talker.speaking ? ' speaking' : '')} data-identity={talker.identity}>
          <span className="ov-dot" />
          <span className="ov-name">{talker.name}</span>
          {!talker.micOn && <MicOff size={11} className="ov-mute" aria-label={t('voiceStage.muted')} />}
        </div>
      ))}
    </div>
  );
}
