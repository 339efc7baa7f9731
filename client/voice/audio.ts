// Playback volume rules shared by both sessions. Kept free of the media library so the rules can be
// checked on their own.

export interface AttachedVoice {
  identity: string;
  priority: boolean;
  /** the sound of the participant's screen share, which has a volume of its own */
  screen?: boolean;
}

export interface AudioMix {
  /** 0..1 */
  master: number;
  /** identity -> 0..MAX_USER_VOLUME; absent means 1 */
  userVol: ReadonlyMap<string, number>;
  /** identity -> 0..MAX_USER_VOLUME for screen-share sound; absent means 1 */
  screenVol?: ReadonlyMap<string, number>;
  /** factor for ordinary voices while a priority speaker talks, 0..1 */
  duck: number;
  /** true while any active speaker of the room is a priority speaker */
  priorityTalking: boolean;
}

/** A person (or their shared screen) can be turned up to twice as loud as they arrive. */
export const MAX_USER_VOLUME = 2;

export const clamp01 = (v: number): number => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
export const clampUserVolume = (v: number): number => (Number.isFinite(v) ? Math.min(MAX_USER_VOLUME, Math.max(0, v)) : 0);

/** The gain one remote track is played at, 0..MAX_USER_VOLUME. */
export function playbackGain(mix: AudioMix, voice: AttachedVoice): number {
  const own = voice.screen ? mix.screenVol?.get(voice.identity) : mix.userVol.get(voice.identity);
  const ducked = mix.priorityTalking && !voice.priority ? mix.duck : 1;
  return clampUserVolume(clamp01(mix.master) * clampUserVolume(own ?? 1) * ducked);
}

/**
 * How a gain is played: a media element's volume stops at 1, so anything louder plays at full element
 * volume through a gain stage (`boost`), and the element itself is silenced.
 */
export function playbackPlan(gain: number): { volume: number; boost: number | null } {
  const g = clampUserVolume(gain);
  return g > 1 ? { volume: 1, boost: g } : { volume: g, boost: null };
}

/** Participant metadata marks a priority speaker with a truthy `priority`; anything unreadable does not. */
export function isPriorityMetadata(metadata: string | undefined | null): boolean {
  try {
    const parsed: unknown = JSON.parse(metadata || '{}');
    return typeof parsed === 'object' && parsed !== null && Boolean((parsed as { priority?: unknown }).priority);
  } catch {
    return false;
  }
}
