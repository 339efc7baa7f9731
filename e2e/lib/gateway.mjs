// A gateway client for setting up test worlds: posts messages as a user and waits for each echo,
// so long histories are written quickly without tripping the server's frame budget.
import WebSocket from 'ws';

export async function gatewayAs(origin, token) {
  const ws = new WebSocket(origin.replace(/^http/, 'ws') + '/gateway');
  const waiting = [];
  ws.on('message', (data) => {
    const f = JSON.parse(String(data));
    const at = waiting.findIndex((w) => w.op === f.op);
    if (at >= 0) waiting.splice(at, 1)[0].resolve(f);
  });
  const next = (op) => new Promise((resolve) => waiting.push({ op, resolve }));
  await new Promise((ok, fail) => {
    ws.once('open', ok);
    ws.once('error', fail);
  });
  const ready = next('ready');
  ws.send(JSON.stringify({ op: 'auth', token }));
  await ready;
  const subscribed = new Set();
  return {
    /** Sends one message and resolves to it as the server stored it. */
    async say(channelId, body, extra = {}) {
      if (!subscribed.has(channelId)) {
        subscribed.add(channelId);
        ws.send(JSON.stringify({ op: 'subscribe', channel_id: channelId }));
      }
      const echo = next('message');
      ws.send(JSON.stringify({ op: 'message', channel_id: channelId, body, ...extra }));
      return (await echo).message;
    },
    /** Sends one message the server is expected to refuse; resolves to its refusal frame. */
    async refused(channelId, body) {
      const error = next('error');
      ws.send(JSON.stringify({ op: 'message', channel_id: channelId, body }));
      return error;
    },
    close: () => ws.close(),
  };
}
