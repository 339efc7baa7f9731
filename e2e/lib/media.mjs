// The development media server as the voice tests and benchmarks run it: a child process on a free
// port with a fresh key and secret, and a steady tone for Chromium's fake microphone.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT } from './server.mjs';

export async function startMediaServer({ stats = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tarnholm-media-'));
  const key = `dev${randomBytes(6).toString('hex')}`;
  const secret = randomBytes(32).toString('base64url');
  const secretFile = join(dir, 'secret');
  writeFileSync(secretFile, secret, { mode: 0o600 });
  const args = [join(ROOT, 'media/server.mjs'), '--listen', '127.0.0.1:0', '--key', key, '--secret-file', secretFile];
  if (stats) args.push('--stats');
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const url = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`media server did not start:\n${log}`)), 60000);
    child.stdout.on('data', (d) => {
      log += d;
      const m = log.match(/media server listening on (http:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`media server exited with ${code}:\n${log}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { url, key, secret, child, stop, log: () => log };
}

/** A mono 16-bit WAV of a steady tone, for --use-file-for-fake-audio-capture (Chromium loops it). */
export function writeToneWav(path, { seconds = 2, hz = 440, rate = 48000, amplitude = 0.5 } = {}) {
  const samples = seconds * rate;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * amplitude * 32767), 44 + i * 2);
  }
  writeFileSync(path, buf);
  return path;
}

/** Chromium flags for WebRTC on loopback with fake devices; `tone` feeds the fake microphone. */
export function mediaFlags(tone) {
  return [
    '--allow-loopback-in-peer-connection',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    '--auto-accept-this-tab-capture',
    '--auto-select-desktop-capture-source=Entire screen',
    ...(tone ? [`--use-file-for-fake-audio-capture=${tone}`] : []),
  ];
}

/** Keeps every RTCPeerConnection a page makes, so a test can read its statistics. */
export const RECORD_PEER_CONNECTIONS = () => {
  const Original = window.RTCPeerConnection;
  const all = [];
  window.__peerConnections = all;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      all.push(this);
    }
  };
};

/** Inside the page: total inbound audio bytes and the loudest inbound audio level right now. */
export const INBOUND_AUDIO = async () => {
  let bytes = 0;
  let level = 0;
  for (const pc of window.__peerConnections ?? []) {
    if (pc.connectionState === 'closed') continue;
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        bytes += s.bytesReceived ?? 0;
        level = Math.max(level, s.audioLevel ?? 0);
      }
    });
  }
  return { bytes, level };
};
