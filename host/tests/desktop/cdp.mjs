// A small Chrome DevTools Protocol client for driving the host's web engine
// (QTWEBENGINE_REMOTE_DEBUGGING): list pages and evaluate script in them. Node 20 has no
// WebSocket client, so this speaks the few frames CDP needs.
import { request } from 'node:http';
import { randomBytes } from 'node:crypto';

export async function listPages(port) {
  const res = await fetch(`http://127.0.0.1:${port}/json`);
  return (await res.json()).filter((t) => t.type === 'page');
}

export async function waitFor(what, fn, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Finds the page whose URL path matches and connects to it.
export async function pageSession(port, pathRe, timeoutMs = 20000) {
  const target = await waitFor(`a page matching ${pathRe}`, async () => {
    const pages = await listPages(port);
    return pages.find((p) => pathRe.test(new URL(p.url).pathname));
  }, timeoutMs);
  return CdpSession.connect(target.webSocketDebuggerUrl);
}

export class CdpSession {
  static connect(wsUrl) {
    const url = new URL(wsUrl);
    const key = randomBytes(16).toString('base64');
    return new Promise((ok, fail) => {
      const req = request({
        host: url.hostname, port: url.port, path: url.pathname,
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': key, 'Sec-WebSocket-Version': '13' },
      });
      req.on('upgrade', (_res, socket) => ok(new CdpSession(socket)));
      req.on('response', (res) => fail(new Error(`CDP upgrade refused: ${res.statusCode}`)));
      req.on('error', fail);
      req.end();
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    socket.on('data', (d) => this.onData(d));
    socket.on('close', () => {
      for (const { fail } of this.pending.values()) fail(new Error('CDP connection closed'));
      this.pending.clear();
    });
    socket.on('error', () => {});
  }

  onData(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    for (;;) {
      if (this.buf.length < 2) return;
      let len = this.buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        off = 10;
      }
      if (this.buf.length < off + len) return;
      const opcode = this.buf[0] & 0x0f;
      const payload = this.buf.subarray(off, off + len);
      this.buf = this.buf.subarray(off + len);
      if (opcode !== 1) continue;
      const msg = JSON.parse(payload.toString('utf8'));
      if (msg.id && this.pending.has(msg.id)) {
        const { ok, fail } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) fail(new Error(msg.error.message));
        else ok(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    }
  }

  send(method, params = {}) {
    const id = this.nextId++;
    const data = Buffer.from(JSON.stringify({ id, method, params }));
    const mask = randomBytes(4);
    let header;
    if (data.length < 126) header = Buffer.from([0x81, 0x80 | data.length]);
    else if (data.length < 65536) {
      header = Buffer.alloc(4);
      header[0] = 0x81; header[1] = 0x80 | 126; header.writeUInt16BE(data.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x81; header[1] = 0x80 | 127; header.writeBigUInt64BE(BigInt(data.length), 2);
    }
    const masked = Buffer.alloc(data.length);
    for (let i = 0; i < data.length; i++) masked[i] = data[i] ^ mask[i % 4];
    this.socket.write(Buffer.concat([header, mask, masked]));
    return new Promise((ok, fail) => this.pending.set(id, { ok, fail }));
  }

  // Evaluates an expression (awaiting a promise) and returns its JSON value; page exceptions throw.
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    }
    return r.result.value;
  }

  close() {
    this.socket.destroy();
  }
}

// Input as the user gives it: a mouse click in the middle of the element that `expression`
// evaluates to, once nothing covers it there (a closing menu, a layout still settling), and typed
// text for the focused field.
CdpSession.prototype.click = async function click(expression, timeoutMs = 20000) {
  const at = await waitFor(`${expression} under the pointer`, () =>
    this.eval(`(() => {
      const el = ${expression};
      if (!el) return null;
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const hit = document.elementFromPoint(x, y);
      return hit && el.contains(hit) ? { x, y } : null;
    })()`), timeoutMs);
  const base = { x: at.x, y: at.y, button: 'left', clickCount: 1 };
  await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y });
  await this.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...base });
  await this.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...base });
};

CdpSession.prototype.type = async function type(expression, text) {
  await this.click(expression);
  await this.send('Input.insertText', { text });
};
