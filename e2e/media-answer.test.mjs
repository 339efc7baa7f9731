// The development media server's answers to a publisher's renegotiation: what the offer rejected
// or left unbundled is answered the same way, which is what a browser checks before it accepts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fitAnswerToOffer } from '../media/lib/peer.mjs';

const sdp = (group, sections) =>
  ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', ...(group === null ? [] : [`a=group:BUNDLE ${group}`])]
    .concat(sections.flatMap(([kind, port, mid]) => [`m=${kind} ${port} UDP/TLS/RTP/SAVPF 96`, 'c=IN IP4 0.0.0.0', `a=mid:${mid}`]))
    .join('\r\n') + '\r\n';
const group = (text) => /a=group:BUNDLE ([^\r\n]*)/.exec(text)?.[1] ?? null;
const ports = (text) => [...text.matchAll(/^m=\S+ (\d+)/gm)].map((m) => Number(m[1]));

describe('answers fitted to their offer', () => {
  const rows = [
    // offer group, offer sections, answer group, answer sections, wanted group, wanted ports
    ['nothing to change', '0 1 2', [['audio', 9, '0'], ['video', 9, '1'], ['video', 9, '2']], '0 1 2', [9, 9, 9], '0 1 2', [9, 9, 9]],
    ['a stopped screen share (port 0, out of the group)', '0 1 2', [['audio', 9, '0'], ['video', 9, '1'], ['video', 9, '2'], ['video', 0, '3']], '0 1 2 3', [9, 9, 9, 9], '0 1 2', [9, 9, 9, 0]],
    ['rejected but still listed in the offer group', '0 3', [['audio', 9, '0'], ['video', 0, '3']], '0 3', [9, 9], '0', [9, 0]],
    ['a recycled m-line: the new mid stays, the old one is gone', '0 4', [['audio', 9, '0'], ['video', 9, '4']], '0 4', [9, 9], '0 4', [9, 9]],
    ['a section the answer rejects leaves the group', '0 1', [['audio', 9, '0'], ['video', 9, '1']], '0 1', [9, 0], '0', [9, 0]],
    ['everything rejected: no empty group', '0', [['audio', 0, '0']], '0', [9], null, [0]],
  ];
  for (const [name, og, os, ag, ap, wantGroup, wantPorts] of rows) {
    test(name, () => {
      const answer = sdp(ag, os.map(([kind, , mid], i) => [kind, ap[i], mid]));
      const fitted = fitAnswerToOffer(sdp(og, os), answer);
      assert.equal(group(fitted), wantGroup);
      assert.deepEqual(ports(fitted), wantPorts);
      assert.ok(fitted.endsWith('\r\n') && !/\r\n\r\n/.test(fitted), 'lines stay whole');
    });
  }
});
