// The C boundary of the WebAssembly module. No exception crosses it: each call returns 0 on
// success or, on failure, the error's code (an ErrorCode, never 0), leaving its result bytes (or
// the error text) in one result buffer.
#include <map>
#include <memory>

#include "tarnholm/mls/engine.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#else
#define EMSCRIPTEN_KEEPALIVE
#endif

using namespace tarnholm::mls;

namespace {

// The one result buffer, shared by all clients. The host must copy the bytes out before its next
// call, because that call may replace them.
Bytes g_result;
std::map<uint32_t, std::unique_ptr<MlsClient>> g_clients;
// Handles count up and mls_free does not give them back, so a stale handle fails the lookup in
// client() instead of reaching a newer client.
uint32_t g_next_handle = 1;

// With n == 0 the pointer is never looked at, so the host may pass any value, null included, for
// an empty argument.
BytesView view(const uint8_t* p, size_t n) {
  return n ? BytesView(p, n) : BytesView();
}

void set_text(const std::string& s) {
  g_result.assign(s.begin(), s.end());
}

// Strings use the same packed list format as key packages, so the host needs only one parser for
// lists.
void put_list(const std::vector<std::string>& items) {
  std::vector<Bytes> b;
  for (const auto& s : items) b.push_back(to_bytes(s));
  g_result = pack_key_packages(b);
}

// Runs a call's body and turns whatever it throws into a status. ProtocolError has to be caught
// first because it is itself a std::exception, and the later handlers would lose its code and
// report internal. On failure the error text replaces anything the body had already put in
// g_result.
template <class Fn>
int guarded(Fn&& fn) {
  try {
    fn();
    return 0;
  } catch (const ProtocolError& e) {
    set_text(e.what());
    return static_cast<int>(e.code());
  } catch (const std::exception& e) {
    set_text(e.what());
  } catch (...) {
    set_text("internal error");
  }
  return static_cast<int>(ErrorCode::internal);
}

// Throws on an unknown handle, so it may only be called inside guarded(). The reference stays
// valid until mls_free erases that handle.
MlsClient& client(uint32_t h) {
  auto it = g_clients.find(h);
  if (it == g_clients.end()) throw EngineError(ErrorCode::internal, "client has been freed");
  return *it->second;
}

// Takes ownership of the client and hands its handle to the host through the result buffer, since
// the int a call returns is already the status.
uint32_t adopt(std::unique_ptr<MlsClient> c) {
  uint32_t h = g_next_handle++;
  g_clients[h] = std::move(c);
  Bytes out(4);
  // Big-endian, highest byte first: handle 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(h >> (24 - 8 * i));
  g_result = out;
  return h;
}

// The order is fixed: the commit is the first list entry and the welcome the second, and the host
// tells them apart by position alone.
void put_add(const AddOutput& o) {
  std::vector<Bytes> parts{o.commit, o.welcome};
  g_result = pack_key_packages(parts);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE uint8_t* mls_alloc(size_t n) {
  // A request for zero bytes still allocates one. The buffer comes from new[] and must go back
  // through mls_dealloc, which uses the matching delete[].
  return new uint8_t[n ? n : 1];
}
EMSCRIPTEN_KEEPALIVE void mls_dealloc(uint8_t* p) {
  delete[] p;
}
// The pointer belongs to g_result and must not be passed to mls_dealloc. Read it again after each
// call, as a new result can move the buffer.
EMSCRIPTEN_KEEPALIVE const uint8_t* mls_result_ptr() {
  return g_result.data();
}
EMSCRIPTEN_KEEPALIVE size_t mls_result_len() {
  return g_result.size();
}

EMSCRIPTEN_KEEPALIVE int mls_new(const uint8_t* id, size_t n) {
  return guarded([&] {
    // The identity is taken by length, not up to a terminator, so zero bytes inside it are kept.
    adopt(std::make_unique<MlsClient>(std::string(reinterpret_cast<const char*>(id), n)));
  });
}

EMSCRIPTEN_KEEPALIVE int mls_import(const uint8_t* blob, size_t n) {
  return guarded([&] { adopt(MlsClient::importState(view(blob, n))); });
}

EMSCRIPTEN_KEEPALIVE int mls_import_records(const uint8_t* base, size_t bn, const uint8_t* groups,
                                           size_t gn) {
  return guarded([&] { adopt(MlsClient::importRecords(view(base, bn), view(groups, gn))); });
}

// Destroys the client together with its map entry. An unknown or already freed handle is ignored,
// and g_result is left as it was.
EMSCRIPTEN_KEEPALIVE void mls_free(uint32_t h) {
  g_clients.erase(h);
}

EMSCRIPTEN_KEEPALIVE int mls_key_package(uint32_t h) {
  return guarded([&] { g_result = client(h).keyPackage(); });
}

EMSCRIPTEN_KEEPALIVE int mls_create_group(uint32_t h, const uint8_t* g, size_t gn) {
  return guarded([&] {
    client(h).createGroup(view(g, gn));
    // Calls with nothing to return empty the buffer, so that bytes from an earlier call are not
    // mistaken for their output.
    g_result.clear();
  });
}

EMSCRIPTEN_KEEPALIVE int mls_add_member(uint32_t h, const uint8_t* g, size_t gn, const uint8_t* kp,
                                        size_t kn) {
  return guarded([&] { put_add(client(h).addMember(view(g, gn), view(kp, kn))); });
}

EMSCRIPTEN_KEEPALIVE int mls_add_members(uint32_t h, const uint8_t* g, size_t gn, const uint8_t* p,
                                         size_t pn) {
  return guarded([&] { put_add(client(h).addMembers(view(g, gn), view(p, pn))); });
}

EMSCRIPTEN_KEEPALIVE int mls_stage_add_members(uint32_t h, const uint8_t* g, size_t gn,
                                               const uint8_t* p, size_t pn) {
  // Gives the same commit and welcome pair as mls_add_members, in the same order.
  return guarded([&] { put_add(client(h).stageAddMembers(view(g, gn), view(p, pn))); });
}

// Identities arrive packed like a key-package list.
EMSCRIPTEN_KEEPALIVE int mls_remove_members(uint32_t h, const uint8_t* g, size_t gn,
                                            const uint8_t* p, size_t pn) {
  return guarded([&] {
    std::vector<std::string> ids;
    // Unpacking happens inside guarded(), so an exception from a bad list becomes a status too. It
    // also runs before the handle lookup, so a bad list is reported ahead of a freed client.
    for (const auto& b : unpack_key_packages(view(p, pn))) ids.emplace_back(b.begin(), b.end());
    g_result = client(h).removeMembers(view(g, gn), ids);
  });
}

EMSCRIPTEN_KEEPALIVE int mls_stage_remove_members(uint32_t h, const uint8_t* g, size_t gn,
                                                  const uint8_t* p, size_t pn) {
  return guarded([&] {
    std::vector<std::string> ids;
    for (const auto& b : unpack_key_packages(view(p, pn))) ids.emplace_back(b.begin(), b.end());
    // The result is one plain byte string, not a packed list as the add calls return.
    g_result = client(h).stageRemoveMembers(view(g, gn), ids);
  });
}

EMSCRIPTEN_KEEPALIVE int mls_merge_pending_commit(uint32_t h, const uint8_t* g, size_t gn) {
  return guarded([&] {
    client(h).mergePendingCommit(view(g, gn));
    g_result.clear();
  });
}

EMSCRIPTEN_KEEPALIVE int mls_clear_pending_commit(uint32_t h, const uint8_t* g, size_t gn) {
  return guarded([&] {
    client(h).clearPendingCommit(view(g, gn));
    g_result.clear();
  });
}

EMSCRIPTEN_KEEPALIVE int mls_epoch(uint32_t h, const uint8_t* g, size_t gn) {
  return guarded([&] {
    uint64_t e = client(h).epoch(view(g, gn));
    g_result.resize(8);
    // Eight bytes, big-endian: epoch 258 ends in 1, 2 after six zero bytes. Like a handle, the
    // epoch cannot travel in the return value.
    for (int i = 0; i < 8; ++i) g_result[i] = uint8_t(e >> (56 - 8 * i));
  });
}

EMSCRIPTEN_KEEPALIVE int mls_join(uint32_t h, const uint8_t* w, size_t wn) {
  return guarded([&] { g_result = client(h).join(view(w, wn)); });
}

EMSCRIPTEN_KEEPALIVE int mls_process_commit(uint32_t h, const uint8_t* g, size_t gn,
                                            const uint8_t* m, size_t mn) {
  return guarded([&] {
    client(h).processCommit(view(g, gn), view(m, mn));
    g_result.clear();
  });
}

EMSCRIPTEN_KEEPALIVE int mls_encrypt(uint32_t h, const uint8_t* g, size_t gn, const uint8_t* m,
                                     size_t mn) {
  return guarded([&] { g_result = client(h).encrypt(view(g, gn), view(m, mn)); });
}

EMSCRIPTEN_KEEPALIVE int mls_decrypt(uint32_t h, const uint8_t* g, size_t gn, const uint8_t* m,
                                     size_t mn) {
  // The bytes are passed on unpacked. Status 0 with a length of zero is an empty result, not a
  // failure, so the host must go by the status.
  return guarded([&] { g_result = client(h).decrypt(view(g, gn), view(m, mn)); });
}

EMSCRIPTEN_KEEPALIVE int mls_members(uint32_t h, const uint8_t* g, size_t gn) {
  return guarded([&] { put_list(client(h).members(view(g, gn))); });
}

EMSCRIPTEN_KEEPALIVE int mls_group_ids(uint32_t h) {
  // Ids come back as a packed list, and a client without groups gives an empty list with status 0.
  return guarded([&] { put_list(client(h).groupIds()); });
}

EMSCRIPTEN_KEEPALIVE int mls_export(uint32_t h) {
  return guarded([&] { g_result = client(h).exportState(); });
}

EMSCRIPTEN_KEEPALIVE int mls_export_changes(uint32_t h) {
  return guarded([&] { g_result = client(h).exportChanges(); });
}

}  // extern "C"
