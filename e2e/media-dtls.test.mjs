// The DTLS handshake of the development media server and its load clients, over a link in memory:
// a ClientHello sent again while the server's answer is on its way (a process that stood still past
// the client's retransmission timer) brings a second HelloVerifyRequest, and the client still
// connects.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CipherContext, DtlsClient, DtlsServer, RTCCertificate } from 'werift';
// The media server's WebRTC setup, which makes the client take a repeated HelloVerifyRequest.
import '../media/lib/peer.mjs';

const ECDSA_SHA256 = { signature: 3, hash: 4 };
const SECP256R1 = 23;

async function certificate() {
  const { certPem, keyPem, signatureHash } = await CipherContext.createSelfSignedCertificateWithKey(ECDSA_SHA256, SECP256R1);
  const cert = new RTCCertificate(keyPem, certPem, signatureHash);
  return { cert: cert.certPem, key: cert.privateKey, signatureHash: cert.signatureHash };
}

/**
 * Two ends of a datagram link; `repeat(n)` delivers the client's n-th datagram twice, the second
 * copy before the server could have answered the first, as a retransmission overtakes a late answer.
 */
function link() {
  const ends = {};
  let sent = 0;
  const repeated = new Set();
  const deliver = (to, buf) => setImmediate(() => ends[to].onData?.(buf));
  ends.client = {
    send: async (buf) => {
      sent += 1;
      deliver('server', buf);
      if (repeated.has(sent)) deliver('server', buf);
    },
    close() {},
  };
  ends.server = { send: async (buf) => deliver('client', buf), close() {} };
  return { ends, repeat: (n) => repeated.add(n) };
}

const connected = (socket) =>
  new Promise((ok, fail) => {
    socket.onConnect.once(() => ok());
    socket.onError.once((e) => fail(e));
  });

for (const [name, repeatHello] of [
  ['a plain handshake', false],
  ['a ClientHello sent twice, answered by two HelloVerifyRequests', true],
]) {
  test(`DTLS: ${name} connects`, { timeout: 30_000 }, async () => {
    const { ends, repeat } = link();
    if (repeatHello) repeat(1);
    const server = new DtlsServer({ ...(await certificate()), transport: ends.server, srtpProfiles: [], extendedMasterSecret: true, certificateRequest: true });
    const client = new DtlsClient({ ...(await certificate()), transport: ends.client, srtpProfiles: [], extendedMasterSecret: true });
    const up = Promise.all([connected(server), connected(client)]);
    await client.connect();
    await up;
    assert.equal(client.connected && server.connected, true);
  });
}
