// Crypto imports of the MLS engine's WebAssembly module. The implementations come from the
// loader (Module.mlsCrypto: libsodium, and @noble/ciphers for AES-GCM); each returns a status
// instead of throwing. Inputs are views of the heap, not copies: no import grows the heap, and
// every implementation copies what it keeps.
mergeInto(LibraryManager.library, {
  mls_js_random: function (out, n) {
    HEAPU8.set(Module.mlsCrypto.random(n), out);
  },
  mls_js_sha256: function (p, n, out) {
    HEAPU8.set(Module.mlsCrypto.sha256(HEAPU8.subarray(p, p + n)), out);
  },
  mls_js_hmac_sha256: function (k, kn, d, dn, out) {
    HEAPU8.set(Module.mlsCrypto.hmacSha256(HEAPU8.subarray(k, k + kn), HEAPU8.subarray(d, d + dn)), out);
  },
  mls_js_hkdf_expand: function (prk, pn, info, inl, out, on) {
    HEAPU8.set(Module.mlsCrypto.hkdfExpand(HEAPU8.subarray(prk, prk + pn), HEAPU8.subarray(info, info + inl), on), out);
  },
  mls_js_aes_gcm_seal: function (key, nonce, aad, an, pt, pn, out) {
    HEAPU8.set(Module.mlsCrypto.gcmSeal(HEAPU8.subarray(key, key + 16), HEAPU8.subarray(nonce, nonce + 12),
      HEAPU8.subarray(aad, aad + an), HEAPU8.subarray(pt, pt + pn)), out);
  },
  mls_js_aes_gcm_open: function (key, nonce, aad, an, ct, cn, out) {
    var r = Module.mlsCrypto.gcmOpen(HEAPU8.subarray(key, key + 16), HEAPU8.subarray(nonce, nonce + 12),
      HEAPU8.subarray(aad, aad + an), HEAPU8.subarray(ct, ct + cn));
    if (!r) return 0;
    HEAPU8.set(r, out);
    return 1;
  },
  mls_js_x25519_public: function (priv, out) {
    HEAPU8.set(Module.mlsCrypto.x25519Public(HEAPU8.subarray(priv, priv + 32)), out);
  },
  mls_js_x25519: function (priv, pub, out) {
    var r = Module.mlsCrypto.x25519(HEAPU8.subarray(priv, priv + 32), HEAPU8.subarray(pub, pub + 32));
    if (!r) return 0;
    HEAPU8.set(r, out);
    return 1;
  },
  mls_js_ed25519_public: function (seed, out) {
    HEAPU8.set(Module.mlsCrypto.ed25519Public(HEAPU8.subarray(seed, seed + 32)), out);
  },
  mls_js_ed25519_sign: function (seed, msg, n, out) {
    HEAPU8.set(Module.mlsCrypto.ed25519Sign(HEAPU8.subarray(seed, seed + 32), HEAPU8.subarray(msg, msg + n)), out);
  },
  mls_js_ed25519_verify: function (pub, msg, n, sig) {
    return Module.mlsCrypto.ed25519Verify(HEAPU8.subarray(pub, pub + 32), HEAPU8.subarray(msg, msg + n),
      HEAPU8.subarray(sig, sig + 64)) ? 1 : 0;
  },
});
