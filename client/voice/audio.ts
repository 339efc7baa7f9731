// Playback volume rules shared by both sessions. Kept free of the media library so the rules can be
// checked on their own.

export interface AttachedVoice {
  identity: string;
  priority: boolean;
}

export interface AudioMix {
  /** 0..1 */
  master: number;
  /** identity -> 0..1; absent means full volume */
  userVol: ReadonlyMap<string, number>;
  /** factor for ordinary voices while a priority speaker talks, 0..1 */
  duck: number;
  /** true while any active speaker of the room is a priority speaker */
  priorityTalking: boolean;
}

export const clamp01 = (v: number): number => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

/** The element volume for one remote voice. */
export function playbackVolume(mix: AudioMix, voice: AttachedVoice): number {
  const user = mix.userVol.get(voice.identity) ?? 1;
  const ducked = mix.priorityTalking && !voice.priority ? mix.duck : 1;
  return clamp01(mix.master * user * ducked);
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
