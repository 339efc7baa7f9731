// Stand-in for the voice session manager until client/voice lands: the same surface, with a
// connect that fails cleanly so that a click on a voice channel reports an error and nothing else.
import { IDLE_VOICE_SNAPSHOT, localStore, type VoiceSnapshot } from '../../core';

export class VoiceSession {
  snapshot: VoiceSnapshot = IDLE_VOICE_SNAPSHOT;
  onUpdate: (s: VoiceSnapshot) => void = () => {};
  get room(): string | null {
    return this.snapshot.roomId;
  }
  async connect(_url: string, _token: string, _room: string, _canPublish: boolean): Promise<void> {
    throw new Error('Voice is not available in this build yet');
  }
  async disconnect(): Promise<void> {
    this.snapshot = IDLE_VOICE_SNAPSHOT;
    this.onUpdate(this.snapshot);
  }
  toggleMic(): void {}
  setMic(_on: boolean): void {}
  toggleDeafen(): void {}
  async toggleScreenShare(): Promise<void> {}
  async toggleCamera(): Promise<void> {}
  masterVolume(): number {
    const raw = localStore.get('tmh_aud_master');
    const v = Number(raw);
    return raw !== null && Number.isFinite(v) ? Math.max(0, Math.min(100, Math.round(v))) : 80;
  }
  setMasterVolume(v: number): void {
    localStore.set('tmh_aud_master', String(v));
  }
}
const main = new VoiceSession();
const command = new VoiceSession();
export const voiceSession = () => main;
export const commandNetSession = () => command;
