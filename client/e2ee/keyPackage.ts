// Reads the identity out of a key package (RFC 9420 TLS encoding) so that a package the server
// hands out for one user is never used to add somebody else to a group.
//
// KeyPackage = version u16, cipher_suite u16, init_key<V>, leaf_node = { encryption_key<V>,
// signature_key<V>, credential = { credential_type u16, identity<V> (basic) }, ... }, where <V>
// is a variable-length vector with a 1, 2 or 4 byte length prefix.

const BASIC_CREDENTIAL = 1;

class Cursor {
  at = 0;
  constructor(private readonly bytes: Uint8Array) {}

  u16(): number {
    if (this.at + 2 > this.bytes.length) throw new Error('short');
    const v = (this.bytes[this.at] << 8) | this.bytes[this.at + 1];
    this.at += 2;
    return v;
  }

  varint(): number {
    if (this.at >= this.bytes.length) throw new Error('short');
    const first = this.bytes[this.at];
    const prefix = first >> 6;
    if (prefix === 3) throw new Error('bad length');
    const size = 1 << prefix;
    if (this.at + size > this.bytes.length) throw new Error('short');
    let v = first & 0x3f;
    for (let i = 1; i < size; i++) v = v * 256 + this.bytes[this.at + i];
    this.at += size;
    return v;
  }

  vector(): Uint8Array {
    const n = this.varint();
    if (this.at + n > this.bytes.length) throw new Error('short');
    const out = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
}

/** The basic credential's identity text of a key package, or null when it cannot be read. */
export function keyPackageIdentity(keyPackage: Uint8Array): string | null {
  try {
    const c = new Cursor(keyPackage);
    c.u16(); // version
    c.u16(); // cipher suite
    c.vector(); // init_key
    c.vector(); // encryption_key
    c.vector(); // signature_key
    if (c.u16() !== BASIC_CREDENTIAL) return null;
    return new TextDecoder('utf-8', { fatal: true }).decode(c.vector());
  } catch {
    return null;
  }
}
