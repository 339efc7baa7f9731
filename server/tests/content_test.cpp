// Uploads, search, events, tickets and direct conversations.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "crypto.hpp"
#include "harness.hpp"

using namespace tarnholm::server;
using namespace tarnholm::server::test;

namespace {

// Builds the multipart body by hand so a test controls the file name, the declared type and the
// raw bytes separately. An empty token leaves the authorization header out, which is how the 401
// case is made, and image only adds the query flag.
Resp upload(TestServer& s, const std::string& token, const std::string& filename,
            const std::string& type, const std::string& bytes, bool image) {
  // The dashes here belong to the boundary value itself. A delimiter line in the body puts two
  // more in front, and the closing one adds two behind, so the header and the body must be built
  // from the same b.
  std::string b = "----tarnholmBoundary7";
  // Nothing is escaped: a quote in filename or the delimiter inside bytes would change the
  // structure of the request instead of being sent as content.
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
  std::map<std::string, std::string> h{{"content-type", "multipart/form-data; boundary=" + b}};
  if (!token.empty()) h["authorization"] = "Bearer " + token;
  return http_call(s.port(), "POST", std::string("/api/uploads") + (image ? "?image=1" : ""), body, h);
}

// The signature and a header chunk naming a 16 x 16 picture: what the server reads of a PNG.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                         std::string("\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 13) + std::string(20, '\0');

}  // namespace

// Runs a table of uploads through the endpoint, then fetches each accepted one by its returned
// URL, because what matters is the type and headers a browser would get back, not just the upload
// status.
TEST(Uploads, HostileFilesNeverRunInOurOrigin) {
  Config cfg;
  // 1 << 20 is 1048576 bytes; the "too large" row sends ten bytes more and must get 413.
  cfg.max_upload_bytes = 1 << 20;
  TestServer s(cfg);
  auto a = s.signup("alice");

  // name, type, bytes and image describe the request; status and served_type the expected result.
  // "png named .html" expects image/png although both its name and its declared type say HTML, so
  // the served type has to follow the bytes.
  struct Case {
    const char* what;
    std::string name, type, bytes;
    bool image;
    int status;
    const char* served_type;  // nullptr: not checked
  } cases[] = {
      {"a real picture", "cat.png", "image/png", kPng, true, 201, "image/png"},
      {"html as a file", "page.html", "text/html", "<script>alert(1)</script>", false, 201, "application/octet-stream"},
      {"svg as an image", "x.svg", "image/svg+xml", "<svg onload=alert(1)/>", true, 400, nullptr},
      {"svg as a file", "x.svg", "image/svg+xml", "<svg onload=alert(1)/>", false, 201, "application/octet-stream"},
      {"text claiming to be png", "a.png", "image/png", "just text", true, 400, nullptr},
      {"path in the name", "../../../etc/passwd", "text/plain", "root:x", false, 201, "application/octet-stream"},
      {"png named .html", "evil.html", "text/html", kPng, false, 201, "image/png"},
      {"too large", "big.bin", "application/octet-stream", std::string((1 << 20) + 10, 'x'), false, 413, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(s, a.token, c.name, c.type, c.bytes, c.image);
    // Fatal on purpose: the checks below read fields that exist only in the answer the row
    // expects.
    ASSERT_EQ(r.status, c.status) << r.body;
    // Refused rows must leave the loop here, since their served_type is nullptr and building a
    // std::string from it further down would be undefined behaviour.
    if (r.status != 201) {
      EXPECT_TRUE(r.j()["error"].is_string());
      continue;
    }
    auto j = r.j();
    std::string url = j["url"];
    // rfind with position 0 can only match at the start, so this is a prefix test: 0 when the URL
    // begins with /uploads/, npos otherwise.
    EXPECT_EQ(url.rfind("/uploads/", 0), 0u);
    EXPECT_EQ(url.find(".."), std::string::npos);
    EXPECT_EQ(j["size"], c.bytes.size());
    // Aimed at the "../../../etc/passwd" row: the stored display name may keep some of the text
    // but no slash.
    EXPECT_EQ(j["name"].get<std::string>().find('/'), std::string::npos);
    auto got = http_call(s.port(), "GET", url);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.bytes);
    EXPECT_EQ(got.headers["content-type"], c.served_type);
    // Without nosniff a browser may guess a type from the content, which would undo the
    // octet-stream type given to HTML and SVG.
    EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
    // Whatever is not a recognised picture has to be downloaded rather than shown, and the upload
    // answer must not call it an image either, even when the client declared image/svg+xml.
    if (std::string(c.served_type) != "image/png") {
      EXPECT_EQ(got.headers["content-disposition"].rfind("attachment", 0), 0u);
      EXPECT_NE(j["content_type"].get<std::string>().rfind("image/", 0), 0u);
    }
  }
  EXPECT_EQ(upload(s, "", "cat.png", "image/png", kPng, true).status, 401);
  // A literal parent path, one with an encoded slash, a plain name that is no upload and an empty
  // name must look the same to the caller: 404.
  for (const char* p : {"/uploads/../tarnholm.db", "/uploads/..%2Ftarnholm.db", "/uploads/jwt.key", "/uploads/"}) {
    EXPECT_EQ(http_call(s.port(), "GET", p).status, 404) << p;
  }
  // The token is valid here, so the 400 comes from the body not being multipart and not from
  // authentication.
  EXPECT_EQ(http_call(s.port(), "POST", "/api/uploads", "x",
                      {{"authorization", "Bearer " + a.token}, {"content-type", "text/plain"}})
                .status,
            400);
}

// Sets up one channel both users read, one hidden from bob and one encrypted, posts to each, then
// searches as both users. Differences between bob's and alice's hits show the access filter, and
// the odd queries show that search syntax in the text is not obeyed.
TEST(Search, QueryTextIsDataAndSecretsNeverMatch) {
  Config cfg;
  cfg.gateway_rate = 1000;
  TestServer s(cfg);
  auto a = s.signup("alice");
  auto b = s.signup("bob");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  s.api("POST", "/invites/" + code, nullptr, b.token);
  // Relies on a new server listing its text channel first; the hit check below expects that
  // channel to be called "general".
  std::string text = s.api("GET", "/servers/" + server + "/channels", nullptr, a.token).j()[0]["id"];
  std::string secret = s.api("POST", "/servers/" + server + "/channels", {{"name", "vault"}, {"kind", "text"}, {"e2ee", true}}, a.token).j()["id"];
  std::string hidden = s.api("POST", "/servers/" + server + "/channels", {{"name", "staff"}, {"kind", "text"}}, a.token).j()["id"];
  std::string role = s.api("POST", "/servers/" + server + "/roles", {{"name", "Staff"}, {"permissions", 0}}, a.token).j()["id"];
  // Limits the channel to a role bob is never given. Alice still sees it as the owner, without
  // holding the role.
  s.api("PATCH", "/channels/" + hidden, {{"name", "staff"}, {"role_ids", {role}}}, a.token);

  WsClient ws(s.port());
  ASSERT_TRUE(ws.auth(a.token));
  // Posts and then waits for the message to come back, so each one has been handled before the
  // next is sent and before the first search runs. The ASSERT inside leaves only this lambda, not
  // the test.
  auto say = [&](const std::string& ch, const std::string& body, const json& cipher) {
    ws.send({{"op", "subscribe"}, {"channel_id", ch}});
    ws.send({{"op", "message"}, {"channel_id", ch}, {"body", body}, {"ciphertext", cipher}});
    ASSERT_TRUE(ws.next_op("message"));
  };
  say(text, "dragon raid tonight", nullptr);
  say(text, "x&y z and a \"quoted\" word", nullptr);
  say(hidden, "dragon staff secret", nullptr);
  // The encrypted channel gets an empty body and only ciphertext. The same "AAAA" is used as a
  // query below, to show that ciphertext is not searchable.
  say(secret, "", "AAAA");

  // Percent-encodes every byte, letters included, so "x&y" travels as %78%26%79 and the ampersand
  // cannot end the q parameter.
  auto search = [&](const std::string& q, const std::string& token) {
    std::string enc;
    // The bytes must be unsigned: a negative char would be widened to an int and print more than
    // two hex digits, which buf would cut off.
    for (unsigned char c : q) {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
    return s.api("GET", "/servers/" + server + "/search?q=" + enc, nullptr, token);
  };
  auto hits = search("dragon", b.token);
  ASSERT_EQ(hits.status, 200);
  ASSERT_EQ(hits.j().size(), 1u);  // not the staff channel
  EXPECT_EQ(hits.j()[0]["channel_name"], "general");
  EXPECT_EQ(search("dragon", a.token).j().size(), 2u);  // the owner sees every channel
  EXPECT_EQ(search("x&y", b.token).j().size(), 1u);

  // Quotes, column filters, NEAR, boolean words, wildcards and an SQL fragment: each must give 200
  // and an array, since text passed on as a query expression would fail to parse or change the
  // search. Hit counts are left open; only the encrypted channel is ruled out.
  for (std::string q : {"\"", "*", "body:dragon", "NEAR(dragon raid)", "dragon OR staff", "dragon AND",
                        "'); DROP TABLE messages;--", "^dragon", "dragon*", "(", "\\", "-dragon", "AAAA"}) {
    auto r = search(q, b.token);
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    EXPECT_TRUE(r.j().is_array()) << q;
    for (auto& h : r.j()) EXPECT_NE(h["channel_id"], secret) << q;
  }
  EXPECT_EQ(s.api("GET", "/channels/" + text + "/messages", nullptr, a.token).j().size(), 2u);  // table intact
}

// Follows one server through event signups, tickets and a direct conversation in a single run. The
// parts are linked: closing bob's ticket already writes to the conversation that the last part
// opens, so its history starts with that message.
TEST(Content, EventsTicketsAndConversations) {
  Config cfg;
  cfg.gateway_rate = 1000;
  TestServer s(cfg);
  auto a = s.signup("alice");
  auto b = s.signup("bob");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  s.api("POST", "/invites/" + code, nullptr, b.token);

  // The description is only spaces and must come back as null, so blank text counts as none.
  auto ev = s.api("POST", "/servers/" + server + "/events",
                  {{"title", "Siege"}, {"kind", "siege"}, {"starts_at", "2030-02-03T19:30:00.000Z"}, {"description", "   "}}, a.token);
  ASSERT_EQ(ev.status, 201);
  EXPECT_TRUE(ev.j()["description"].is_null());
  std::string eid = ev.j()["id"];
  std::string general = s.api("GET", "/servers/" + server + "/channels", nullptr, a.token).j()[0]["id"];
  WsClient reader(s.port());
  ASSERT_TRUE(reader.auth(a.token));
  // Alice has to be subscribed before bob signs up, or the event_signup frame could be sent before
  // she is listening.
  reader.send({{"op", "subscribe"}, {"channel_id", general}});
  reader.send({{"op", "no_such_op"}});  // its error answer means the subscription is in place
  ASSERT_TRUE(reader.next_op("error"));
  s.api("POST", "/events/" + eid + "/signup", {{"status", "yes"}, {"role_slot", "tank"}}, b.token);
  auto told = reader.next_op("event_signup");  // readers of the card's channels hear of it
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["event_id"], eid);
  // The second answer replaces both fields: the status becomes "maybe" and the explicit null
  // clears the "tank" slot.
  s.api("POST", "/events/" + eid + "/signup", {{"status", "maybe"}, {"role_slot", nullptr}}, b.token);
  // An unknown status is refused without touching the stored answer; the list read next still
  // shows "maybe".
  EXPECT_EQ(s.api("POST", "/events/" + eid + "/signup", {{"status", "sure"}}, b.token).status, 400);
  auto ups = s.api("GET", "/events/" + eid + "/signups", nullptr, a.token).j();
  ASSERT_EQ(ups.size(), 1u);  // one answer per user, the latest wins
  EXPECT_EQ(ups[0]["status"], "maybe");
  EXPECT_TRUE(ups[0]["role_slot"].is_null());

  // Ticket numbers count up from 1 in this new server. They are separate from the id, which the
  // claim and close routes take.
  auto t1 = s.api("POST", "/servers/" + server + "/tickets", {{"subject", "lost"}, {"body", "help"}}, b.token).j();
  auto t2 = s.api("POST", "/servers/" + server + "/tickets", {{"subject", "again"}, {"body", "help"}}, b.token).j();
  EXPECT_EQ(t1["number"], 1);
  EXPECT_EQ(t2["number"], 2);
  s.api("POST", "/servers/" + server + "/tickets", {{"subject", "mine"}, {"body", "x"}}, a.token);
  EXPECT_EQ(s.api("GET", "/servers/" + server + "/tickets", nullptr, b.token).j().size(), 2u);  // own only
  EXPECT_EQ(s.api("GET", "/servers/" + server + "/tickets", nullptr, a.token).j().size(), 3u);
  // Having opened the ticket gives bob no right to claim it; the owner can.
  EXPECT_EQ(s.api("POST", "/tickets/" + t1["id"].get<std::string>() + "/claim", nullptr, b.token).status, 403);
  EXPECT_EQ(s.api("POST", "/tickets/" + t1["id"].get<std::string>() + "/claim", nullptr, a.token).status, 204);
  EXPECT_EQ(s.api("POST", "/tickets/" + t1["id"].get<std::string>() + "/close", {{"resolution", "found"}}, a.token).status, 204);
  auto listed = s.api("GET", "/servers/" + server + "/tickets", nullptr, b.token).j();
  // Looks the ticket up by id so the test does not depend on the order of the list.
  auto closed = std::find_if(listed.begin(), listed.end(), [&](const json& t) { return t["id"] == t1["id"]; });
  ASSERT_NE(closed, listed.end()) << listed.dump();
  EXPECT_EQ((*closed)["status"], "closed");
  EXPECT_EQ((*closed)["claimed_by_name"], "alice");
  EXPECT_EQ((*closed)["resolution"], "found");

  // A direct conversation works with the gateway for both sides, never encrypted.
  auto dm = s.api("POST", "/dms", {{"user_id", b.id}}, a.token).j();
  std::string ch = dm["channel_id"];
  // Asking from the other side must find the existing conversation, not create a second one.
  EXPECT_EQ(s.api("POST", "/dms", {{"user_id", a.id}}, b.token).j()["channel_id"], ch);
  // The list names the other person, so bob sees alice and not himself.
  EXPECT_EQ(s.api("GET", "/dms", nullptr, b.token).j()[0]["display_name"], "alice");
  WsClient wa(s.port()), wb(s.port());
  ASSERT_TRUE(wa.auth(a.token));
  ASSERT_TRUE(wb.auth(b.token));
  // Only alice subscribes. Bob's connection is authenticated and nothing more, which is what the
  // delivery check below depends on.
  wa.send({{"op", "subscribe"}, {"channel_id", ch}});
  wa.send({{"op", "message"}, {"channel_id", ch}, {"body", "psst"}});
  auto got = wb.next_op("message");  // reaches the other side before it subscribed
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["message"]["body"], "psst");
  wa.next_op("message");
  wa.send({{"op", "message"}, {"channel_id", ch}, {"body", ""}, {"ciphertext", "AAAA"}});
  EXPECT_TRUE(wa.next_op("error"));
  // The refused ciphertext message must leave no row, or the count below would be three. The list
  // is newest first, so index 1 is the older message.
  auto history = s.api("GET", "/channels/" + ch + "/messages", nullptr, b.token).j();
  ASSERT_EQ(history.size(), 2u);  // "psst" after the resolution of ticket 1, which alice closed
  EXPECT_NE(history[1]["body"].get<std::string>().find("Resolution: found"), std::string::npos);
  auto c = s.signup("carol");
  // Someone outside the conversation gets 404 rather than 403, so the answer does not confirm that
  // the channel exists.
  EXPECT_EQ(s.api("GET", "/channels/" + ch + "/messages", nullptr, c.token).status, 404);
}

// Asks for voice tokens as the owner and as a restricted member, and decodes them to compare the
// claims with the JSON answer beside them.
TEST(Voice, TokensAreLiveKitJwts) {
  Config cfg;
  cfg.livekit_key = "devkey";
  cfg.livekit_secret = "a-long-development-secret-value";
  TestServer s(cfg);
  auto a = s.signup("alice");
  auto b = s.signup("bob");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  s.api("POST", "/invites/" + code, nullptr, b.token);
  // Depends on a new server already having a voice channel; the test creates none.
  std::string voice;
  for (auto& c : s.api("GET", "/servers/" + server + "/channels", nullptr, a.token).j()) {
    if (c["kind"] == "voice") voice = c["id"];
  }
  // Takes the part between the first and last dot, the JWT payload, and parses it. The signature
  // is not verified here, so these checks cover the claims only.
  auto claims_of = [](const std::string& token) {
    auto d1 = token.find('.'), d2 = token.rfind('.');
    std::string seg = token.substr(d1 + 1, d2 - d1 - 1);
    // JWT segments use the URL-safe base64 alphabet without padding. This maps them back to the
    // standard one, and the next loop pads to a multiple of four: ten characters get two "=".
    for (auto& ch : seg) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (seg.size() % 4) seg += '=';
    return json::parse(*tarnholm::server::crypto::base64_decode(seg));
  };
  auto owner = s.api("POST", "/channels/" + voice + "/voice-token", nullptr, a.token).j();
  auto claims = claims_of(owner["token"]);
  EXPECT_EQ(claims["sub"], a.id);
  EXPECT_EQ(claims["iss"], "devkey");
  EXPECT_EQ(claims["video"]["room"], voice);
  EXPECT_TRUE(claims["video"]["roomJoin"].get<bool>());
  // metadata is a string that itself holds JSON, hence the second parse.
  EXPECT_EQ(json::parse(claims["metadata"].get<std::string>())["priority"], true);
  EXPECT_TRUE(owner["can_publish"].get<bool>());

  // A member denied speaking in the channel may listen only.
  ASSERT_EQ(s.api("POST", "/channels/" + voice + "/overrides",
                  {{"target_type", "member"}, {"target_id", b.id}, {"allow", 0}, {"deny", 8192}}, a.token)
                .status,
            204);
  auto muted = s.api("POST", "/channels/" + voice + "/voice-token", nullptr, b.token).j();
  EXPECT_FALSE(muted["can_publish"].get<bool>());
  // Checked in the token as well as in the answer: the media server goes by the grant in the
  // token, so a flag in the JSON alone would not stop bob from publishing.
  EXPECT_FALSE(claims_of(muted["token"])["video"]["canPublish"].get<bool>());
  EXPECT_EQ(json::parse(claims_of(muted["token"])["metadata"].get<std::string>())["priority"], false);
  auto pri = s.api("POST", "/servers/" + server + "/priority-token", nullptr, a.token).j();
  // The priority room is separate from any channel's room and named after the server id. Bob, a
  // plain member, is refused its token altogether instead of getting a listen-only one.
  EXPECT_EQ(pri["room"], "priority-" + server);
  EXPECT_EQ(s.api("POST", "/servers/" + server + "/priority-token", nullptr, b.token).status, 403);
}

TEST(Files, UpdateFeedServesOnlyItsFolder) {
  auto updates = temp_dir("updates");
  {
    // The streams are temporaries, so each file is flushed and closed at the end of its statement,
    // before the server is started and asked for it.
    std::ofstream(updates / "latest.json") << R"({"version":"0.3.41","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{}})";
    std::ofstream(updates / "Tarnholm_0.3.41_x64-setup.exe") << "MZ installer";
  }
  Config cfg;
  cfg.updates_dir = updates;
  TestServer s(cfg);
  auto feed = http_call(s.port(), "GET", "/updates/latest.json");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.headers["content-type"], "application/json");
  EXPECT_EQ(feed.j()["version"], "0.3.41");
  auto pkg = http_call(s.port(), "GET", "/updates/Tarnholm_0.3.41_x64-setup.exe");
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body, "MZ installer");
  // Going up with plain or encoded dots, a dot file and a missing name must all end in the same
  // 404.
  for (const char* p : {"/updates/../tarnholm.db", "/updates/%2e%2e/jwt.key", "/updates/.hidden", "/updates/missing.json"}) {
    EXPECT_EQ(http_call(s.port(), "GET", p).status, 404) << p;
  }
  std::filesystem::remove_all(updates);
}

// A second server stands in for the media server: its REST and gateway are reached through
// /livekit exactly as the media server's HTTP and WebSocket endpoints would be.
TEST(Files, LivekitIsProxiedForHttpAndWebSocket) {
  // Started first because its port goes into the other server's config. Being declared first, it
  // is also destroyed last, after the server that forwards to it.
  TestServer media;
  auto m = media.signup("media");
  Config cfg;
  cfg.media_url = "http://127.0.0.1:" + std::to_string(media.port());
  TestServer s(cfg);
  // The account exists only on the media server, so getting its username back shows that the
  // /livekit prefix was removed and the authorization header passed on. The front server does not
  // know this token.
  auto r = http_call(s.port(), "GET", "/livekit/api/auth/me", "", {{"authorization", "Bearer " + m.token}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["username"], "media");
  // The same path without a token is 401, so the proxy supplies no credentials of its own.
  EXPECT_EQ(http_call(s.port(), "GET", "/livekit/api/auth/me").status, 401);

  // The token is known only to the media server, so a successful auth means that frames travel
  // both ways through the proxied socket.
  WsClient ws(s.port(), "/livekit/gateway");
  EXPECT_TRUE(ws.auth(m.token));

  TestServer bare;  // no media server configured
  EXPECT_EQ(http_call(bare.port(), "GET", "/livekit/rtc/v1/validate").status, 503);
}

// Attachments and embeds are treated differently: a bad attachment URL refuses the whole message,
// while an embed loses its bad fields and the message still goes out.
TEST(Content, EmbedsAndAttachmentsKeepOnlySafeFields) {
  TestServer s;
  auto a = s.signup("alice");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string ch = s.api("GET", "/servers/" + server + "/channels", nullptr, a.token).j()[0]["id"];
  WsClient ws(s.port());
  ASSERT_TRUE(ws.auth(a.token));
  ws.send({{"op", "subscribe"}, {"channel_id", ch}});
  // The nested braces make an array holding one attachment object. The url is the bad part, and
  // the answer must be an error and not a message without the attachment.
  ws.send({{"op", "message"}, {"channel_id", ch}, {"body", "x"},
           {"attachments", {{{"url", "javascript:alert(1)"}, {"name", "a"}, {"content_type", "image/png"}, {"size", 1}}}}});
  EXPECT_TRUE(ws.next_op("error"));
  // Paths on this server that are not one of its uploads: every reader's browser would ask for them.
  for (const char* url : {"/uploads/../livekit//x:99999", "/livekit//x:99999", "/uploads/a/b.png", "//evil.test/a.png",
                          "/uploads/", "data:image/png;base64,AA=="}) {
    SCOPED_TRACE(url);
    ws.send({{"op", "message"}, {"channel_id", ch}, {"body", "x"},
             {"attachments", {{{"url", url}, {"name", "a"}, {"content_type", "image/png"}, {"size", 1}}}}});
    auto err = ws.next_op("error");
    ASSERT_TRUE(err);
    // ref names the refused operation, which lets a client tie the error to what it sent.
    EXPECT_EQ((*err)["ref"], "message");
  }
  EXPECT_EQ(s.api("GET", "/servers", nullptr, a.token).status, 200);
  // An empty body is accepted because the embeds carry the content. The first embed mixes bad,
  // unknown and valid fields; the second has an outside link and an outside picture.
  ws.send({{"op", "message"}, {"channel_id", ch}, {"body", ""},
           {"embeds", {{{"url", "javascript:alert(1)"}, {"image", "/uploads/a.png"}, {"title", "T"},
                        {"onclick", "x"}, {"color", 99999999}, {"font", "comic"}, {"titleSize", "xl"}},
                       {{"url", "https://example.test/page"}, {"image", "https://img.test/a.png"}}}}});
  auto m = ws.next_op("message");
  ASSERT_TRUE(m);
  auto e = (*m)["message"]["embeds"][0];
  EXPECT_FALSE(e.contains("url"));
  EXPECT_FALSE(e.contains("onclick"));
  EXPECT_EQ(e["image"], "/uploads/a.png");
  // A link stays a link; a picture from elsewhere would be fetched by every reader, so it goes.
  auto e2 = (*m)["message"]["embeds"][1];
  EXPECT_EQ(e2["url"], "https://example.test/page");
  EXPECT_FALSE(e2.contains("image"));
  // 99999999 is above 0xFFFFFF (16777215) and falls back to 0, and the unknown font falls back to
  // "sans". Values out of range are replaced, unlike url and onclick, which are removed; the valid
  // "xl" passes unchanged.
  EXPECT_EQ(e["color"], 0);
  EXPECT_EQ(e["font"], "sans");
  EXPECT_EQ(e["titleSize"], "xl");
}

// Checks the before cursor on a channel with seven known messages: single pages from a table, then
// a walk from newest to oldest, then cursors used against other channels.
TEST(History, OlderPagesBeforeAMessage) {
  Config cfg;
  cfg.gateway_rate = 1000;
  TestServer s(cfg);
  auto a = s.signup("alice");
  auto b = s.signup("bob");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  s.api("POST", "/invites/" + code, nullptr, b.token);
  std::string text = s.api("GET", "/servers/" + server + "/channels", nullptr, a.token).j()[0]["id"];
  std::string other = s.api("POST", "/servers/" + server + "/channels", {{"name", "other"}, {"kind", "text"}}, a.token).j()["id"];
  std::string hidden = s.api("POST", "/servers/" + server + "/channels", {{"name", "staff"}, {"kind", "text"}}, a.token).j()["id"];
  std::string role = s.api("POST", "/servers/" + server + "/roles", {{"name", "Staff"}, {"permissions", 0}}, a.token).j()["id"];
  s.api("PATCH", "/channels/" + hidden, {{"name", "staff"}, {"role_ids", {role}}}, a.token);

  WsClient ws(s.port());
  ASSERT_TRUE(ws.auth(a.token));
  // Waits for each post to come back, so messages are stored in call order, and returns the new
  // id, or an empty string if no message arrives. Keys in extra are merged over the frame, which
  // is how thread_root is added.
  auto say = [&](const std::string& ch, const std::string& body, const json& extra = json::object()) {
    json f = {{"op", "message"}, {"channel_id", ch}, {"body", body}};
    f.update(extra);
    ws.send({{"op", "subscribe"}, {"channel_id", ch}});
    ws.send(f);
    auto m = ws.next_op("message");
    return m ? (*m)["message"]["id"].get<std::string>() : std::string();
  };
  std::vector<std::string> ids;  // oldest first
  for (int i = 0; i < 7; ++i) {
    ids.push_back(say(text, "m" + std::to_string(i)));
    // Puts a message of another channel between m2 and m3, so a page that ignored the channel
    // would show "elsewhere".
    if (i == 2) say(other, "elsewhere");
  }
  // Newer than m6 but a reply under m1; it must not turn up in any channel page below.
  say(text, "in a thread", {{"thread_root", ids[1]}});
  // Posted last, so as a cursor it is newer than every message in the main channel, though bob
  // cannot read it.
  std::string hidden_msg = say(hidden, "staff only");

  auto page = [&](const std::string& ch, const std::string& query, const std::string& token) {
    return s.api("GET", "/channels/" + ch + "/messages" + query, nullptr, token);
  };
  // Joins the bodies in the order returned, so one comparison covers both content and order. An
  // empty page gives an empty string.
  auto bodies = [](const json& list) {
    std::string out;
    for (const auto& m : list) out += (out.empty() ? "" : ",") + m["body"].get<std::string>();
    return out;
  };

  // The cursor is exclusive: before ids[5] with limit 2 skips m5 and gives "m4,m3". A cursor that
  // is not a plain number, is too long, or comes with limit 0 is refused with 400, while 0 is
  // valid and simply has nothing older.
  struct Case {
    const char* what;
    std::string query;
    int status;
    std::string bodies;  // newest first
  } cases[] = {
      {"no cursor: the latest page as before", "", 200, "m6,m5,m4,m3,m2,m1,m0"},
      {"older than the sixth", "?before=" + ids[5] + "&limit=2", 200, "m4,m3"},
      {"page runs out at the first", "?before=" + ids[2] + "&limit=50", 200, "m1,m0"},
      {"nothing older than the first", "?before=" + ids[0], 200, ""},
      {"a cursor newer than everything", "?before=" + hidden_msg, 200, "m6,m5,m4,m3,m2,m1,m0"},
      {"an empty cursor is no cursor", "?before=&limit=1", 200, "m6"},
      {"zero", "?before=0", 200, ""},
      {"not a number", "?before=abc", 400, ""},
      {"negative", "?before=-4", 400, ""},
      {"too long", "?before=99999999999999999999999", 400, ""},
      {"limit zero", "?before=" + ids[3] + "&limit=0", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = page(text, c.query, b.token);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(bodies(r.j()), c.bodies);
    }
  }

  // Walking back page by page reaches the first message once, never a thread reply.
  std::vector<std::string> seen;
  std::string cursor;
  // Seven messages in pages of three come as 3, 3 and 1, and the fourth request is empty and ends
  // the loop. The bound of ten stops the test from running forever if the cursor fails to advance.
  for (int guard = 0; guard < 10; ++guard) {
    auto r = page(text, "?limit=3" + (cursor.empty() ? "" : "&before=" + cursor), b.token).j();
    if (r.empty()) break;
    for (auto& m : r) seen.push_back(m["id"]);
    // Pages are newest first, so the last entry is the oldest seen, and asking for what is older
    // continues without overlap.
    cursor = r.back()["id"];
  }
  // Comparing with the reversed ids catches a gap, a repeat, a wrong order or the thread reply in
  // one check.
  std::vector<std::string> expect(ids.rbegin(), ids.rend());
  EXPECT_EQ(seen, expect);

  // A cursor never opens a channel the user cannot see, nor reaches across channels.
  EXPECT_EQ(page(hidden, "?before=" + hidden_msg, b.token).status, 404);
  EXPECT_EQ(page(hidden, "?before=" + ids[6], b.token).status, 404);
  // The cursor belongs to a different channel and serves only as a position: the result comes from
  // the channel in the path, where "elsewhere" is older than ids[6].
  EXPECT_EQ(bodies(page(other, "?before=" + ids[6], b.token).j()), "elsewhere");
  auto outsider = s.signup("carol");
  EXPECT_EQ(page(text, "?before=" + ids[3], outsider.token).status, 404);
}

// First checks who may choose the log channel and which channels qualify, then takes one ticket
// from opening to closing and reads the posts it leaves in the log and in the member's direct
// conversation.
TEST(Content, TicketStepsArePostedToTheLogChannel) {
  Config cfg;
  cfg.gateway_rate = 1000;
  TestServer s(cfg);
  auto a = s.signup("alice");
  auto b = s.signup("bob");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  s.api("POST", "/invites/" + code, nullptr, b.token);
  std::string log = s.api("POST", "/servers/" + server + "/channels", {{"name", "ticket-log"}, {"kind", "text"}}, a.token).j()["id"];
  std::string vault = s.api("POST", "/servers/" + server + "/channels", {{"name", "vault"}, {"kind", "text"}, {"e2ee", true}}, a.token).j()["id"];
  std::string voice = s.api("POST", "/servers/" + server + "/channels", {{"name", "talk"}, {"kind", "voice"}}, a.token).j()["id"];
  // Alice owns this second server too, so its channel is refused for belonging elsewhere and not
  // for lack of rights.
  std::string elsewhere = s.api("POST", "/servers", {{"name", "T"}}, a.token).j()["server"]["id"];
  std::string foreign = s.api("GET", "/servers/" + elsewhere + "/channels", nullptr, a.token).j()[0]["id"];

  // The value is JSON so one column can hold an id, a wrong string or null, and token points at
  // the account that asks. Order counts: the last row sets the log channel that the rest of the
  // test needs.
  struct Case {
    const char* what;
    json value;
    const std::string* token;
    int status;
  } cases[] = {
      {"a member without Manage Server", log, &b.token, 403},
      {"an encrypted channel", vault, &a.token, 400},
      {"a voice channel", voice, &a.token, 400},
      {"another server's channel", foreign, &a.token, 400},
      {"not an id", "general", &a.token, 400},
      {"cleared", nullptr, &a.token, 200},
      {"the owner picks a text channel", log, &a.token, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = s.api("PATCH", "/servers/" + server, {{"ticket_log_channel_id", c.value}}, *c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (r.status == 200) {
      EXPECT_EQ(r.j()["ticket_log_channel_id"], c.value);
    }
  }

  WsClient staff(s.port());
  ASSERT_TRUE(staff.auth(a.token));
  staff.send({{"op", "subscribe"}, {"channel_id", log}});
  staff.send({{"op", "no_such_op"}});  // its error answer means the subscription is in place
  ASSERT_TRUE(staff.next_op("error"));
  // The 150-character subject makes sure that a long one does not keep the post from reaching the
  // log.
  auto t = s.api("POST", "/servers/" + server + "/tickets", {{"subject", std::string(150, 's')}, {"body", "voice drops"}}, b.token).j();
  std::string tid = t["id"];
  auto live = staff.next_op("message");
  ASSERT_TRUE(live);  // staff watching the log see it arrive
  EXPECT_EQ((*live)["message"]["channel_id"], log);
  EXPECT_EQ(s.api("POST", "/tickets/" + tid + "/claim", nullptr, a.token).status, 204);
  // Claiming again as the same user succeeds but changes nothing, which the count of three posts
  // below depends on.
  EXPECT_EQ(s.api("POST", "/tickets/" + tid + "/claim", nullptr, a.token).status, 204);  // no second post
  EXPECT_EQ(s.api("POST", "/tickets/" + tid + "/close", {{"resolution", "new drivers"}}, a.token).status, 204);

  auto posted = s.api("GET", "/channels/" + log + "/messages", nullptr, a.token).j();
  ASSERT_EQ(posted.size(), 3u);
  std::vector<std::string> titles;
  // History is newest first, so walking it backwards puts the titles in the order of the steps:
  // opened, claimed, closed. posted[0] below is therefore the closing post.
  for (auto it = posted.rbegin(); it != posted.rend(); ++it) titles.push_back((*it)["embeds"][0]["title"]);
  EXPECT_NE(titles[0].find("Ticket #1 opened"), std::string::npos);
  EXPECT_NE(titles[1].find("claimed"), std::string::npos);
  EXPECT_NE(titles[2].find("closed"), std::string::npos);
  EXPECT_NE(posted[0]["embeds"][0]["description"].get<std::string>().find("new drivers"), std::string::npos);

  // The member hears the resolution from the staffer directly.
  auto dms = s.api("GET", "/dms", nullptr, b.token).j();
  // No step of this test opens a conversation, so the one found here was created by closing the
  // ticket.
  ASSERT_EQ(dms.size(), 1u);
  auto dm = s.api("GET", "/channels/" + dms[0]["channel_id"].get<std::string>() + "/messages", nullptr, b.token).j();
  ASSERT_EQ(dm.size(), 1u);
  EXPECT_NE(dm[0]["body"].get<std::string>().find("new drivers"), std::string::npos);
}

// Slow mode holds each member to one message per interval in the channel; moderators are not
// held to it, a message refused for another reason does not use the turn, and deleting the last
// message does not buy an early next one.
TEST(Content, SlowModeHoldsMembersButNotModerators) {
  TestServer s;
  auto owner = s.signup("keeper");
  auto member = s.signup("chatty");
  auto mod = s.signup("warden");
  std::string server = s.api("POST", "/servers", {{"name", "Slow"}}, owner.token).j()["server"]["id"];
  for (const auto* who : {&member, &mod}) {
    std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), owner.token).j()["code"];
    s.api("POST", "/invites/" + code, nullptr, who->token);
  }
  std::string role = s.api("POST", "/servers/" + server + "/roles", {{"name", "Mods"}, {"permissions", 64}}, owner.token).j()["id"];
  auto given = s.api("POST", "/servers/" + server + "/members/" + mod.id + "/roles", {{"role_id", role}}, owner.token);
  // Fatal, because the exemption checks further down mean nothing if the role was not given.
  ASSERT_LT(given.status, 300) << given.body;
  std::string ch = s.api("GET", "/servers/" + server + "/channels", nullptr, owner.token).j()[0]["id"];

  struct Setting {
    std::string name;
    const TestServer::Account* by;
    json value;
    int status;
  };
  // The order matters: refused values come first, then 21600 (6 x 3600, the highest allowed), and
  // the last row leaves 60 seconds in force for the checks below. The member's 60 equals the
  // owner's accepted 60, so only the missing right can refuse it.
  const std::vector<Setting> settings = {
      {"negative", &owner, -1, 400},
      {"over six hours", &owner, 21601, 400},
      {"not a number", &owner, "ten", 400},
      {"a fraction", &owner, 2.5, 400},
      {"far past any range", &owner, json(1e30), 400},
      {"null", &owner, nullptr, 400},
      {"by a member who may not manage channels", &member, 60, 403},
      {"six hours", &owner, 21600, 200},
      {"sixty seconds", &owner, 60, 200},
  };
  for (const auto& c : settings) {
    auto r = s.api("PATCH", "/channels/" + ch, {{"slowmode_seconds", c.value}}, c.by->token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  const json listed = s.api("GET", "/servers/" + server + "/channels", nullptr, member.token).j();
  // Read as the plain member: the interval is visible to those who are held to it, not just to
  // those who may set it.
  EXPECT_EQ(listed[0]["slowmode_seconds"], 60);

  WsClient wm(s.port()), wd(s.port());
  ASSERT_TRUE(wm.auth(member.token));
  ASSERT_TRUE(wd.auth(mod.token));
  wm.send({{"op", "subscribe"}, {"channel_id", ch}});
  wd.send({{"op", "subscribe"}, {"channel_id", ch}});
  // Returns the first error, or the message carrying this body. Both sockets are subscribed to the
  // channel and also receive each other's posts, so bodies must differ between calls. If no frame
  // arrives it returns null JSON, and the check on "op" fails instead of throwing.
  auto send = [&](WsClient& ws, const std::string& body) {
    ws.send({{"op", "message"}, {"channel_id", ch}, {"body", body}});
    for (;;) {
      auto f = ws.next();
      if (!f) return json();
      if ((*f)["op"] == "error" || ((*f)["op"] == "message" && (*f)["message"]["body"] == body)) return *f;
    }
  };
  EXPECT_EQ(send(wm, "")["op"], "error") << "an empty message is refused";
  auto first = send(wm, "first");
  ASSERT_EQ(first["op"], "message") << "the refused one did not use the turn: " << first.dump();
  auto second = send(wm, "second");
  ASSERT_EQ(second["op"], "error");
  EXPECT_EQ(second["ref"], "message");
  EXPECT_EQ(second["channel_id"], ch);
  // The full wait is 60 seconds; the lower bound leaves two for the time between the two posts.
  EXPECT_GE(second["retry_after"].get<int>(), 58);
  EXPECT_LE(second["retry_after"].get<int>(), 60);
  // Removes the only post the member has made. The next one must still be refused, so the time of
  // the last post cannot be read from the remaining messages.
  wm.send({{"op", "delete"}, {"message_id", first["message"]["id"]}});
  EXPECT_EQ(send(wm, "after deleting")["op"], "error") << "deleting does not buy a turn";

  EXPECT_EQ(send(wd, "mod one")["op"], "message");
  EXPECT_EQ(send(wd, "mod two")["op"], "message") << "moderators are not held";
  // The right just taken away: the former moderator is held at once.
  ASSERT_EQ(s.api("DELETE", "/servers/" + server + "/members/" + mod.id + "/roles/" + role, nullptr, owner.token).status, 204);
  // The socket was authenticated while the role was held, so the exemption has to be looked up for
  // each message. It also shows that posts made while exempt are timed, since "mod two" is what
  // holds this one back.
  EXPECT_EQ(send(wd, "no longer exempt")["op"], "error");
  EXPECT_EQ(s.api("GET", "/health").status, 200);

  ASSERT_EQ(s.api("PATCH", "/channels/" + ch, {{"slowmode_seconds", 1}}, owner.token).status, 200);
  // Just over the new one-second interval. The member's last accepted post is "first", well under
  // 60 seconds ago, so this passes only if the current setting is applied to the old time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(send(wm, "a second later")["op"], "message") << "a shorter interval counts from the last post";
  // Zero turns slow mode off: two posts in a row go through with no wait.
  ASSERT_EQ(s.api("PATCH", "/channels/" + ch, {{"slowmode_seconds", 0}}, owner.token).status, 200);
  EXPECT_EQ(send(wm, "off one")["op"], "message");
  EXPECT_EQ(send(wm, "off two")["op"], "message");
}
