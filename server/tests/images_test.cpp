// Picture addresses and picture sizes, against the real binary: only this server's own uploads
// may be named as a picture others load, and a picture's declared size is checked before anyone
// is asked to decode it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "harness.hpp"
#include "pg_harness.hpp"

using namespace tarnholm::server::test;

namespace {

// Most significant byte first, the order PNG uses. Each cast keeps the low eight bits of what the
// shift leaves, so 8193 (0x2001) becomes 00 00 20 01.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// Least significant byte first. Bits above the sixteenth are dropped without a word: 70000 would
// be written as 4464.
std::string le16(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le24(std::uint32_t v) {
  return le16(v) + std::string(1, static_cast<char>(v >> 16));
}

// Headers only, followed by filler: enough for a size check, nothing a decoder would accept.
std::string png(std::uint32_t w, std::uint32_t h) {
  // 13 is the length of the IHDR data: two four-byte sides and the five bytes after them. Those
  // five include NULs, so their count is passed; without it the string would end after two.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x06\0\0\0", 5) + std::string(64, '\0');
}
std::string gif(std::uint32_t w, std::uint32_t h) {
  return "GIF89a" + le16(w) + le16(h) + std::string(64, '\0');
}
// RIFF lengths are 32 bits, little-endian, built here from two 16-bit halves. 100 and 50 are fixed
// and don't follow the payload's real size. The chunk name must be four characters, hence the
// trailing space in "VP8 ".
std::string webp(const std::string& chunk, const std::string& payload) {
  return "RIFF" + le16(100) + le16(0) + "WEBP" + chunk + le16(50) + le16(0) + payload +
         std::string(64, '\0');
}
std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
  // This form stores each side minus one in 24 bits, after four bytes left at zero: 300x200 is
  // written as 299 and 199. A side of 0 would wrap round to the largest value.
  return webp("VP8X", std::string(4, '\0') + le24(w - 1) + le24(h - 1));
}
std::string webp_vp8l(std::uint32_t w, std::uint32_t h) {
  // Both sides, minus one, share a 32-bit word with 14 bits each, width lowest. 10x9000 gives 9 |
  // (8999 << 14). Sides must lie within 1 to 16384, or the width would spill into the height.
  std::uint32_t bits = (w - 1) | ((h - 1) << 14);
  return webp("VP8L", "\x2f" + le16(bits & 0xffff) + le16(bits >> 16));
}
std::string webp_vp8(std::uint32_t w, std::uint32_t h) {
  // Here the sides are stored as they are, not minus one. The top two bits of each 16-bit field
  // are a scale, so a side has to stay below 16384 to be read back unchanged.
  return webp("VP8 ", std::string(3, '\0') + "\x9d\x01\x2a" + le16(w) + le16(h));
}
// A JPEG whose frame header comes after an application segment, as cameras write them.
std::string jpeg(std::uint32_t w, std::uint32_t h, std::size_t app_bytes = 16) {
  // The segment length counts its own two bytes: 60000 bytes of filler are declared as 60002
  // (0xEA62). More than 65533 would not fit the field.
  std::string app =
      "\xFF\xE1" +
      std::string{static_cast<char>((app_bytes + 2) >> 8), static_cast<char>(app_bytes + 2)} +
      std::string(app_bytes, 'e');
  // Height comes before width in a JPEG frame header, the reverse of the other formats here. The
  // literal holds a NUL, so its length is given.
  std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) +
                    std::string{static_cast<char>(h >> 8), static_cast<char>(h)} +
                    std::string{static_cast<char>(w >> 8), static_cast<char>(w)} +
                    std::string(12, '\x01');
  return std::string("\xFF\xD8", 2) + app + sof + std::string(64, '\0');
}

// Sends the bytes as the single file of a multipart form. The part is labelled image/png whatever
// it holds, so GIF, WebP and JPEG data arrive under a wrong type too.
Resp upload(ServerProcess& p, const std::string& token, const std::string& data,
            bool image = true) {
  const std::string b = "----bound";
  std::string body = "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.bin\"\r\n"
                     "Content-Type: image/png\r\n\r\n" +
                     data + "\r\n--" + b + "--\r\n";
  return http_call(p.port(), "POST", image ? "/api/uploads?image=1" : "/api/uploads", body,
                   {{"authorization", "Bearer " + token},
                    {"content-type", "multipart/form-data; boundary=" + b}});
}

// Changes rows behind the running server's back, which is how a test gets values stored that the
// API refuses. An ASSERT failing in here leaves only this helper, not the calling test.
void write_sql(ServerProcess& p, const std::string& sql) {
  std::string url;
  // A missing file leaves the address empty, and the SQLite file in the same directory is used
  // instead.
  if (std::ifstream in(p.data() / "test-database"); in) std::getline(in, url);
  if (!url.empty()) return postgres_exec(url, sql);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((p.data() / "tarnholm.db").c_str(), &db), SQLITE_OK);
  // The server has this file open as well; wait up to five seconds for its lock instead of failing
  // at once.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

}  // namespace

TEST(Images, SizesAreCheckedFromTheHeader) {
  ServerProcess p;
  auto a = p.signup("painter");
  struct Case {
    const char* name;
    std::string data;
    bool allowed;
  };
  // The cases sit on both sides of two limits. 8192 passes and 8193 fails on length alone;
  // 7000x7000 has acceptable sides and fails on area. With both sides at 0xFFFFFFFF, a product
  // kept in 32 bits would wrap to 1 and look tiny.
  const std::vector<Case> cases = {
      {"png small", png(100, 80), true},
      {"png 6000x6000 (36 Mpx)", png(6000, 6000), true},
      {"png 8192x4000", png(8192, 4000), true},
      {"png one side too long", png(8193, 1), false},
      {"png 7000x7000 (49 Mpx)", png(7000, 7000), false},
      {"png 4 billion wide", png(0xFFFFFFFF, 0xFFFFFFFF), false},
      {"png zero wide", png(0, 10), false},
      {"gif small", gif(64, 64), true},
      {"gif too wide", gif(9000, 10), false},
      {"webp VP8X small", webp_vp8x(300, 200), true},
      {"webp VP8X huge", webp_vp8x(16000000, 16000000), false},
      {"webp VP8L small", webp_vp8l(500, 500), true},
      {"webp VP8L too tall", webp_vp8l(10, 9000), false},
      {"webp VP8 small", webp_vp8(640, 480), true},
      {"webp VP8 too large", webp_vp8(16000, 16000), false},
      {"jpeg small", jpeg(800, 600), true},
      {"jpeg behind a large segment", jpeg(800, 600, 60000), true},
      {"jpeg too large", jpeg(9000, 6000), false},
      {"jpeg 65535 square", jpeg(65535, 65535), false},
  };
  for (const auto& c : cases) {
    auto r = upload(p, a.token, c.data);
    if (c.allowed) {
      EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      // A zero side is expected to get this same message.
      EXPECT_NE(r.body.find("too large"), std::string::npos) << c.name << ": " << r.body;
      // Not as an attachment either: it would be shown inline all the same.
      EXPECT_EQ(upload(p, a.token, c.data, false).status, 400) << c.name;
    }
    ASSERT_TRUE(p.alive()) << c.name;
  }
  // A header cut short is no picture: refused as one, kept only as a plain download.
  for (const std::string& cut :
       {std::string("\x89PNG\r\n\x1a\n", 8), std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6),
        std::string("RIFF\0\0\0\0WEBPVP8 ", 16), std::string("\xFF\xD8\xFF\xD9", 4)}) {
    // The cuts are a bare PNG signature, a JPEG segment declaring 65535 bytes with none behind it,
    // a WebP ending at its chunk name, and a JPEG that ends as soon as it starts.
    EXPECT_EQ(upload(p, a.token, cut).status, 400);
    auto plain = upload(p, a.token, cut, false);
    ASSERT_EQ(plain.status, 201) << plain.body;
    // The upload was labelled image/png, so this type shows that the label was not taken at its
    // word.
    EXPECT_EQ(plain.j()["content_type"], "application/octet-stream");
  }
  EXPECT_EQ(p.api("GET", "/auth/me", nullptr, a.token).status, 200);
}

TEST(Images, AddressesAreOurOwnUploadsOnly) {
  ServerProcess p;
  auto a = p.signup("owner");
  std::string server = p.api("POST", "/servers", {{"name", "Pics"}}, a.token).j()["server"]["id"];
  auto up = upload(p, a.token, png(32, 32));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string own = up.j()["url"];

  // One field that takes a picture address. The setters capture the test's locals by reference and
  // must not outlive them.
  struct Target {
    const char* name;
    std::function<Resp(const std::string&)> set;
  };
  const std::vector<Target> targets = {
      {"avatar_url",
       [&](const std::string& v) {
         return p.api("PATCH", "/auth/me", {{"avatar_url", v}}, a.token);
       }},
      {"card_banner_url",
       [&](const std::string& v) {
         return p.api("PATCH", "/auth/me", {{"card_banner_url", v}}, a.token);
       }},
      {"icon_url",
       [&](const std::string& v) {
         return p.api("PATCH", "/servers/" + server, {{"icon_url", v}}, a.token);
       }},
      {"banner_url",
       [&](const std::string& v) {
         return p.api("PATCH", "/servers/" + server, {{"banner_url", v}}, a.token);
       }},
      {"chat_bg_url",
       [&](const std::string& v) {
         return p.api("PATCH", "/servers/" + server, {{"chat_bg_url", v}}, a.token);
       }},
      {"emoji",
       [&](const std::string& v) {
         // A fresh name for each try, so that a 400 can't come from a name already used.
         static int n = 0;
         return p.api("POST", "/servers/" + server + "/emoji",
                      {{"name", "e" + std::to_string(++n)}, {"url", v}}, a.token);
       }},
  };
  const std::vector<std::string> refused = {
      "/uploads/../livekit//x:99999",
      "/uploads/..%2flivekit//x:99999",
      "http://evil.example/a.png",
      "https://evil.example/a.png",
      "//evil.example/a.png",
      "javascript:alert(1)",
      "data:image/png;base64,AAAA",
      "/livekit/rtc",
      "/uploads/",
      "/uploads/.hidden",
      "/uploads/a/b.png",
      "/uploads/a.png?x=1",
      "/uploads/a.png#x",
      "/uploads/a%2Epng",
      "/uploads/a..png",
      "/uploads/a.b.png",
      "/UPLOADS/a.png",
      " /uploads/a.png",
      "/uploads/a.png/",
      "/uploads\\a.png",
      "/uploads/a\\b.png",
      own + "/..",
      "https://" + std::string(2000, 'a'),
  };
  for (const auto& t : targets) {
    for (const auto& v : refused) {
      auto r = t.set(v);
      EXPECT_EQ(r.status, 400) << t.name << " took " << v;
    }
    // The same request with a real upload must succeed, which ties the refusals above to the
    // address and not to the request's form.
    auto ok = t.set(own);
    EXPECT_LT(ok.status, 300) << t.name << ": " << ok.body;
    ASSERT_TRUE(p.alive()) << t.name;
  }
  EXPECT_EQ(p.api("GET", "/auth/me", nullptr, a.token).j()["avatar_url"], own);

  // Rows saved before the rule are shown as no picture at all.
  write_sql(p,
            "UPDATE users SET avatar_url = 'http://evil.example/a.png', card_banner_url = "
            "'/uploads/../livekit//x:99999' WHERE username = 'owner'");
  write_sql(p, "UPDATE servers SET icon_url = 'https://evil.example/i.png'");
  write_sql(p, "UPDATE emoji SET url = 'http://evil.example/e.png'");
  auto me = p.api("GET", "/auth/me", nullptr, a.token).j();
  EXPECT_TRUE(me["avatar_url"].is_null());
  EXPECT_TRUE(me["card_banner_url"].is_null());
  auto servers = p.api("GET", "/servers", nullptr, a.token).j();
  // Stops the test before servers[0] is read from an empty or unexpected answer.
  ASSERT_TRUE(servers.is_array() && !servers.empty()) << servers.dump();
  EXPECT_TRUE(servers[0]["icon_url"].is_null()) << servers.dump();
  // An emoji without a usable picture is left out of the list altogether, where the other fields
  // turn null.
  EXPECT_EQ(p.api("GET", "/servers/" + server + "/emoji", nullptr, a.token).j(), json::array());
  auto members = p.api("GET", "/servers/" + server + "/members", nullptr, a.token).j();
  // Searches the whole answer as text, so the address is found under whatever key it might appear.
  EXPECT_EQ(members.dump().find("evil.example"), std::string::npos) << members.dump();
}
