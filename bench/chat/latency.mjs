// Prints: send-to-rendered latency (p50/p99) of a message typed in one browser client until it is
// drawn in another, alone and with 48 more clients connected to the gateway and subscribed to the
// channel (50 in all); and the time to open a channel of 50 messages with reactions and embeds.
// Run after building (scripts/test builds build/native):
//   node bench/chat/latency.mjs [messages]
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { CHROMIUM } from '../../e2e/lib/browser.mjs';
import { startServerWithBundle } from '../../e2e/lib/bundle.mjs';
import { startServer } from '../../e2e/lib/server.mjs';
import { announceSettings } from '../lib/settings.mjs';

const N = Number(process.argv[2] ?? 200);
announceSettings({ messages: N });
const server = await startServerWithBundle(startServer);
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
const sockets = [];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function api(path, token, body) {
  const res = await fetch(`${server.origin}/api${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status} ${await res.text()}`);
  return res.json();
}
const register = async (name) => {
  const r = await api('/auth/register', undefined, { username: name, password: 'bench password 1', display_name: name, preferred_language: null });
  return { id: r.user.id, token: r.access_token, refresh: r.refresh_token };
};
async function join(owner, user, serverId) {
  const { code } = await api(`/servers/${serverId}/invites`, owner.token, {});
  await api(`/invites/${code}`, user.token, {});
}

/** A gateway client from Node: authenticated and subscribed. */
function listener(token, channelId) {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(server.origin.replace(/^http/, 'ws') + '/gateway');
    sockets.push(ws);
    ws.on('open', () => ws.send(JSON.stringify({ op: 'auth', token })));
    ws.on('message', (data) => {
      const f = JSON.parse(String(data));
      if (f.op === 'ready') {
        ws.send(JSON.stringify({ op: 'subscribe', channel_id: channelId }));
        ok(ws);
      }
    });
    ws.on('error', fail);
  });
}

async function openPage(user) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await ctx.newPage();
  // Notes when each gateway frame carrying a bench message reaches the page, to split the latency
  // into wire + server and the page's own handling and drawing.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__frameAt = {};
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (e) => {
          const m = typeof e.data === 'string' ? e.data.match(/"body":"(bench-[^"]+)"/) : null;
          if (m && !(m[1] in window.__frameAt)) window.__frameAt[m[1]] = performance.timeOrigin + performance.now();
        });
      }
    };
  });
  await page.goto(`${server.origin}/login`);
  await page.evaluate(([a, r]) => {
    localStorage.setItem('tmh_access', a);
    localStorage.setItem('tmh_refresh', r);
  }, [user.token, user.refresh]);
  await page.goto(`${server.origin}/`);
  await page.locator('section[data-region="stage"] [data-composer-input]').waitFor();
  return page;
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

async function measure(sender, receiver, label) {
  await receiver.evaluate(() => {
    const w = window;
    w.__seen = {};
    new MutationObserver((records) => {
      const now = performance.timeOrigin + performance.now();
      for (const r of records)
        for (const n of r.addedNodes) {
          if (!(n instanceof HTMLElement)) continue;
          const items = n.matches('[data-message]') ? [n] : [...n.querySelectorAll('[data-message]')];
          for (const el of items) {
            const k = el.querySelector('[data-body]')?.textContent ?? '';
            if (k.startsWith('bench-') && !(k in w.__seen)) w.__seen[k] = now;
          }
        }
    }).observe(document.querySelector('[data-message-list]')?.parentElement ?? document.body, { childList: true, subtree: true });
  });
  await sender.evaluate(() => {
    window.__sent = {};
    document.addEventListener(
      'keydown',
      (e) => {
        const el = e.target;
        if (e.key === 'Enter' && el instanceof HTMLInputElement) window.__sent[el.value.trim()] = performance.timeOrigin + performance.now();
      },
      true,
    );
  });
  const input = sender.locator('section[data-region="stage"] [data-composer-input]');
  const lat = [];
  const inPage = [];
  for (let i = 0; i < N; i++) {
    const text = `bench-${label}-${i}`;
    await input.fill(text);
    await input.press('Enter');
    await receiver.waitForFunction((k) => k in window.__seen, text, { polling: 'raf' });
    const sent = await sender.evaluate((k) => window.__sent[k], text);
    const [frame, seen] = await receiver.evaluate((k) => [window.__frameAt[k], window.__seen[k]], text);
    lat.push(seen - sent);
    if (frame) inPage.push(seen - frame);
  }
  console.log(`send-to-rendered (${label}): p50 ${pct(lat, 50).toFixed(1)} ms, p99 ${pct(lat, 99).toFixed(1)} ms over ${N} messages`);
  if (inPage.length)
    console.log(`  of which frame-to-drawn in the receiving page: p50 ${pct(inPage, 50).toFixed(1)} ms, p99 ${pct(inPage, 99).toFixed(1)} ms`);
}

try {
  const tag = process.pid;
  const a = await register(`bencha${tag}`);
  const b = await register(`benchb${tag}`);
  const { server: guild } = await api('/servers', a.token, { name: 'Bench Keep' });
  await join(a, b, guild.id);
  const pa = await openPage(a);
  const pb = await openPage(b);
  await measure(pa, pb, '2 clients');

  const extra = [];
  for (let i = 0; i < 48; i++) extra.push(await register(`benchx${tag}n${i}`));
  for (const u of extra) await join(a, u, guild.id);
  // A fresh channel, so both runs draw into a list of the same length.
  const crowd = await api(`/servers/${guild.id}/channels`, a.token, { name: 'crowd', kind: 'text' });
  await Promise.all(extra.map((u) => listener(u.token, crowd.id)));
  for (const p of [pa, pb]) {
    await p.locator('[data-channel="crowd"] button').first().click();
    await p.locator('[data-testid="stage-channel"]', { hasText: 'crowd' }).waitFor();
  }
  await measure(pa, pb, '50 clients');

  // A channel of 50 messages, each with reactions and an embed, posted through the gateway.
  const rich = await api(`/servers/${guild.id}/channels`, a.token, { name: 'rich', kind: 'text' });
  const ws = await listener(a.token, rich.id);
  const ids = await new Promise((ok, fail) => {
    const got = [];
    ws.on('close', (code, why) => fail(new Error(`gateway closed: ${code} ${why}`)));
    ws.on('message', (data) => {
      const f = JSON.parse(String(data));
      if (f.op === 'message' && f.message.channel_id === rich.id) {
        got.push(f.message.id);
        if (got.length === 50) ok(got);
      }
    });
    // Paced under the gateway's per-connection frame budget (20 a second).
    (async () => {
    for (let i = 0; i < 50; i++) {
      await pause(60);
      ws.send(
        JSON.stringify({
          op: 'message', channel_id: rich.id, body: `**order ${i}** hold the line and watch the east road`, reply_to: null,
          attachments: [], event_id: null, ciphertext: null, thread_root: null,
          embeds: [{ color: 0x22d3ee, font: 'display', titleSize: 'lg', bodySize: 'md', title: `Plan ${i}`, description: 'Rams at dawn.\nArchers on the wall.', footer: 'war table' }],
        }),
      );
    }
    })();
  });
  for (const id of ids)
    for (const emoji of ['🔥', '⚔️', '🛡️']) {
      await pause(60);
      ws.send(JSON.stringify({ op: 'react', message_id: id, emoji, remove: false }));
    }
  await new Promise((r) => setTimeout(r, 1000));
  const times = [];
  for (let round = 0; round < 10; round++) {
    for (const name of ['rich', 'general']) {
      const t0 = Date.now();
      await pb.locator(`[data-channel="${name}"] button`).first().click();
      if (name === 'rich') {
        await pb.waitForFunction(() => document.querySelectorAll('[data-message] [data-embed]').length === 50 && document.querySelectorAll('[data-reaction]').length === 150, null, { polling: 'raf' });
        times.push(Date.now() - t0);
      } else {
        await pb.locator('[data-testid="stage-channel"]', { hasText: 'general' }).waitFor();
      }
    }
  }
  console.log(`open a channel of 50 messages with reactions and embeds (fetch + draw): median ${pct(times, 50)} ms, worst ${Math.max(...times)} ms over ${times.length} openings`);
} finally {
  for (const s of sockets) s.close();
  await browser.close();
  await server.stop();
}
