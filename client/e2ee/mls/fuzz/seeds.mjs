// Writes seed corpora for the MLS fuzz targets from the interoperability vectors.
// Usage: node seeds.mjs <vectors dir> <corpus dir>
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [vectors, out] = process.argv.slice(2);
const load = (f) => JSON.parse(readFileSync(join(vectors, f), 'utf8'));
const hex = (h) => Buffer.from(h, 'hex');
const seeds = { key_package: [], mls_message: [], welcome: [], state_blob: [], packed_list: [] };

const pack = (items) => Buffer.concat(items.flatMap((b) => [Buffer.from([b.length >>> 24, (b.length >>> 16) & 255, (b.length >>> 8) & 255, b.length & 255]), b]));

for (const c of load('messages.json').slice(0, 20)) {
  const kp = hex(c.mls_key_package).subarray(4);
  seeds.key_package.push(kp);
  seeds.packed_list.push(pack([kp]), pack([kp, kp]));
  for (const k of ['mls_welcome', 'mls_group_info', 'public_message_application', 'public_message_proposal',
    'public_message_commit', 'private_message']) seeds.mls_message.push(hex(c[k]));
  seeds.welcome.push(hex(c.mls_welcome));
}
for (const f of ['passive-client-welcome.json', 'passive-client-handling-commit.json']) {
  for (const c of load(f)) {
    seeds.welcome.push(hex(c.welcome));
    seeds.key_package.push(hex(c.key_package).subarray(4));
    for (const e of c.epochs) seeds.mls_message.push(hex(e.commit));
  }
}
// A structurally valid state blob: identity, a public key, one group id and one entry.
const field = (b) => pack([Buffer.from(b)]);
const u32 = (n) => Buffer.from([0, 0, 0, n]);
seeds.state_blob.push(Buffer.concat([field('alice'), field(Buffer.alloc(32, 7)), u32(1), field('g'), u32(1),
  field(Buffer.concat([Buffer.from([1]), Buffer.alloc(32, 7)])), field(Buffer.alloc(70, 1))]));

// Patch inputs ('P' + offset/byte triples) that start from the targets' own real blobs.
for (const list of Object.values(seeds)) {
  list.push(Buffer.from('P'), Buffer.from([0x50, 0, 10, 0xff]), Buffer.from([0x50, 0, 200, 1, 1, 44, 0]));
}

for (const [name, list] of Object.entries(seeds)) {
  const dir = join(out, name);
  mkdirSync(dir, { recursive: true });
  list.forEach((b, i) => writeFileSync(join(dir, `seed-${i}`), b));
}
