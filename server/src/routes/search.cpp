// Full-text search over the plain messages of a server.
#include "api_common.hpp"
#include "text_checks.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Each word of the user's text becomes a quoted FTS5 string, so nothing typed can act as
// query syntax (operators, column filters, NEAR, prefixes).
std::string fts_query(const std::string& text) {
  // Splits on space, tab, CR and LF. The text: say "hi" gives two terms, "say" and """hi""", and
  // FTS5 requires both because terms set side by side are joined by an implicit AND.
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string quoted = "\"";
    for (char c : word) {
      // Inside an FTS5 string a quote is written twice; a single one would end the string early.
      if (c == '"') quoted += '"';
      quoted += c;
    }
    quoted += '"';
    out += (out.empty() ? "" : " ") + quoted;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else {
      word += c;
    }
  }
  // The last word has no whitespace after it, so the loop leaves it pending.
  flush();
  return out;
}

ApiResponse search_messages(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  auto it = c.req.query.find("q");
  std::string q = it == c.req.query.end() ? "" : trim(it->second);
  // A missing q and a blank one both answer an empty list, not an error.
  if (q.empty()) return ok_json(json::array());
  if (utf8_length(q) > 200) fail(400, "the search text is too long");
  if (!valid_utf8(q) || has_control_chars(q)) fail(400, "the search text is not valid text");
  std::vector<Id> channels;
  for (const auto& ch : c.api.db.channels().channels(ctx.server.id)) {
    // Access is decided here, channel by channel: the search gets only these ids, and the hits are
    // not checked again below. Encrypted and voice channels are left out for everyone.
    if (!ch.e2ee && ch.kind != "voice" && can_view(c.api.db, ctx.access, ch)) channels.push_back(ch.id);
  }
  json out = json::array();
  if (channels.empty()) return ok_json(out);
  for (const auto& h : c.api.db.messages().search(channels, fts_query(q), 50)) {
    out.push_back({{"id", id_json(h.id)},
                   {"channel_id", id_json(h.channel_id)},
                   {"channel_name", h.channel_name},
                   {"author_name", h.author_name},
                   {"body", h.body},
                   {"created_at", iso_time(h.created_at)}});
  }
  return ok_json(out);
}

const RouteRow kRoutes[] = {
    {"GET", "/servers/{}/search", Auth::user, nullptr, search_messages},
};

}  // namespace

RouteTable routes_search() { return kRoutes; }

}  // namespace tarnholm::server
