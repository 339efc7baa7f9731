// The signed-in user's own account: profile, a copy of their data, and deleting it.
#include <fstream>

#include "api_common.hpp"
#include "crypto.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

ApiResponse get_me(Call& c) {
  return ok_json(to_json(me_or_401(c.api, c.me.user)));
}

ApiResponse update_me(Call& c) {
  const auto& b = c.body();
  Opt display;
  // display stays unset when the field was not sent, which keeps "not sent" apart from a value to
  // store; a name that was sent goes through need_string with its bounds of 1 and 64.
  if (opt_string(b, "display_name", 64)) display = need_string(b, "display_name", 1, 64);
  auto avatar = opt_url(b, "avatar_url");
  auto banner = opt_url(b, "card_banner_url");
  auto lang = check_language(b);
  c.api.db.accounts().update_profile(c.me.user, display, avatar, banner, lang);
  // The account is read again so that the answer shows what is stored after the update, not what
  // was asked for.
  return ok_json(to_json(me_or_401(c.api, c.me.user)));
}

// The export is written to a file a page at a time and sent from it, so that a long history
// never sits in memory whole; the file goes once it has been sent.
class ExportWriter {
 public:
  // Only a reference is kept, so the stream must outlive the writer. Calls go open(), any number
  // of item(), close(), once per section; sections cannot be nested, as there is a single first_
  // flag.
  explicit ExportWriter(std::ofstream& out) : out_(out) {}
  void open(const char* key) {
    // The leading comma relies on the enclosing object already having a member; export_me() writes
    // "account" before the first section.
    out_ << ",\n\"" << key << "\":[";
    first_ = true;
  }
  void item(const json& j) {
    // With the replace handler, invalid UTF-8 in a stored string becomes a replacement character.
    // The default handler would throw and one bad row would stop the whole export.
    out_ << (first_ ? "\n" : ",\n") << j.dump(-1, ' ', false, json::error_handler_t::replace);
    first_ = false;
  }
  void close() { out_ << "]"; }

 private:
  std::ofstream& out_;
  bool first_ = true;
};

// Most loops below take a page shorter than this as the last one, so the limit passed to the query
// and the number compared with must stay the same.
constexpr int kExportPage = 500;

void export_memberships(Api& api, Id me, ExportWriter& w) {
  w.open("servers");
  for (const auto& s : api.db.guilds().servers_of(me)) {
    json roles = json::array();
    for (Id r : api.db.guilds().member_role_ids(s.id, me)) roles.push_back(id_json(r));
    w.item({{"id", id_json(s.id)}, {"name", s.name}, {"owner", s.owner_id == me}, {"role_ids", roles}});
  }
  w.close();
  w.open("direct_conversations");
  for (const auto& [channel, other] : api.db.channels().conversations_of(me)) {
    w.item({{"channel_id", id_json(channel)}, {"with_user_id", id_json(other)}});
  }
  w.close();
}

void export_messages(Api& api, Id me, ExportWriter& w) {
  w.open("messages");
  // The id of the last row written is the cursor for the next page, so the loop counts on rows
  // coming in id order. With 1200 messages the pages hold 500, 500 and 200, and the short one ends
  // it; with exactly 1000 a third, empty page does.
  for (Id after = 0;;) {
    auto page = api.db.personal().messages_after(me, after, kExportPage);
    for (const auto& m : page) {
      // Parsing with exceptions off turns malformed text into a discarded value, which is not an
      // array and so is exported as an empty list.
      json attachments = json::parse(m.attachments_json, nullptr, false);
      json j = {{"id", id_json(m.id)},
                {"channel_id", id_json(m.channel_id)},
                {"channel_name", m.channel_name},
                {"server_id", opt_id_json(m.server_id)},
                {"created_at", iso_time(m.created_at)},
                {"edited_at", m.edited_at ? json(iso_time(*m.edited_at)) : json(nullptr)},
                {"reply_to", opt_id_json(m.reply_to)},
                {"thread_root", opt_id_json(m.thread_root)},
                {"attachments", attachments.is_array() ? attachments : json::array()}};
      // An encrypted message is kept by the server only as ciphertext; that is all it can give.
      if (m.ciphertext) j["ciphertext"] = *m.ciphertext;
      else j["body"] = m.body;
      w.item(j);
      after = m.id;
    }
    if (static_cast<int>(page.size()) < kExportPage) break;
  }
  w.close();
  w.open("reactions");
  // Unlike the other paged loops, this one ends on an empty page and not on a short one, so it
  // makes one more query after the last rows.
  for (Id after = 0;;) {
    auto page = api.db.personal().reactions_after(me, after, kExportPage);
    for (const auto& r : page) {
      w.item({{"message_id", id_json(r.message_id)}, {"emoji", r.emoji}, {"created_at", iso_time(r.created_at)}});
      after = r.message_id;
    }
    if (page.empty()) break;
  }
  w.close();
}

void export_uploads_and_events(Api& api, Id me, ExportWriter& w) {
  w.open("uploads");
  // Uploads are paged by stored name, not by a number, so the cursor is a string.
  for (std::string after;;) {
    auto page = api.db.personal().uploads_after(me, after, kExportPage);
    for (const auto& u : page) {
      w.item({{"name", u.original_name}, {"url", "/uploads/" + u.stored_name}, {"content_type", u.content_type},
              {"size", u.size}});
      after = u.stored_name;
    }
    if (static_cast<int>(page.size()) < kExportPage) break;
  }
  w.close();
  w.open("events_created");
  for (Id after = 0;;) {
    auto page = api.db.personal().events_created(me, after, kExportPage);
    for (const auto& e : page) {
      w.item({{"id", id_json(e.id)}, {"server_id", id_json(e.server_id)}, {"title", e.title}, {"kind", e.kind},
              {"starts_at", e.starts_at}, {"description", e.description ? json(*e.description) : json(nullptr)}});
      after = e.id;
    }
    if (static_cast<int>(page.size()) < kExportPage) break;
  }
  w.close();
  w.open("event_signups");
  for (Id after = 0;;) {
    auto page = api.db.personal().signups_of(me, after, kExportPage);
    for (const auto& s : page) {
      w.item({{"event_id", id_json(s.event_id)}, {"server_id", id_json(s.server_id)}, {"title", s.title},
              {"status", s.status}, {"role_slot", s.role_slot ? json(*s.role_slot) : json(nullptr)},
              {"updated_at", iso_time(s.updated_at)}});
      after = s.event_id;
    }
    if (static_cast<int>(page.size()) < kExportPage) break;
  }
  w.close();
}

ApiResponse export_me(Call& c) {
  auto me = me_or_401(c.api, c.me.user);
  // Writing a whole history costs the server real work: one export at a time per account.
  if (int wait = c.api.exports.take("export:" + std::to_string(me.id)); wait > 0) {
    fail(429, "an export was made a moment ago; try again in " + std::to_string(wait) + " seconds");
  }
  std::error_code ec;
  // An error here is not looked at: if the folder is missing, opening the file below fails and the
  // request ends with 503.
  std::filesystem::create_directories(c.api.cfg.spool_dir(), ec);
  // The random part of the name keeps exports running at the same time from writing to one file.
  auto file = temporary_file(c.api.cfg.spool_dir() / ("export-" + crypto::random_token(12) + ".json"));
  {
    // The stream lives in an inner block so that it is closed before the file is handed to the
    // response.
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    if (!out) fail(503, "the server cannot write the export now; try again later");
    json account = to_json(me);
    account.erase("totp_enabled");
    // The JSON object is opened by hand and left open; the sections add members to it and the
    // closing brace follows after the last one.
    out << "{\"format\":\"tarnholm-export-1\",\"exported_at\":" << json(iso_time(now_ms())).dump()
        << ",\n\"account\":" << account.dump(-1, ' ', false, json::error_handler_t::replace);
    ExportWriter w(out);
    export_memberships(c.api, me.id, w);
    export_messages(c.api, me.id, w);
    export_uploads_and_events(c.api, me.id, w);
    out << "}\n";
    // A stream that has failed stays failed, so this single test also catches a write that went
    // wrong earlier, such as on a full disk, and a truncated export is not sent.
    if (!out.flush()) fail(503, "the server cannot write the export now; try again later");
  }
  ApiResponse r;
  r.file = file;
  r.headers.push_back({"Content-Disposition", "attachment; filename=\"tarnholm-export.json\""});
  return r;
}

// The account goes for good: its sign-ins end at once, its name is free for anyone, and what it
// wrote stays, under "Deleted user", so conversations keep their sense.
ApiResponse delete_me(Call& c) {
  auto me = me_or_401(c.api, c.me.user);
  auto pw = opt_string(c.body(), "password", 1024);
  if (!pw || pw->empty()) fail(403, "enter your password");
  // Must come before the deletion: it checks the password and, where two-factor is on, a code, and
  // ends the request if either is wrong.
  confirm_password_and_code(c, me, *pw);
  // Nobody is notified until the outcome is known; an account that still owns a server is refused
  // with 409.
  auto outcome = c.api.db.personal().delete_account(me.id);
  if (outcome.result == PersonalDataRepo::DeleteOutcome::owns_server) {
    fail(409, "you own a server; hand it over to another member or delete it first");
  }
  if (outcome.result == PersonalDataRepo::DeleteOutcome::gone) fail(401, "the account no longer exists");
  // The servers to tell come from the deletion's own outcome, while each member list is read after
  // the account is gone.
  for (Id server : outcome.servers) {
    removed_from_server(c.api, server, me.id, c.api.db.guilds().member_ids(server));
  }
  // Session 0 stands for the whole account and not one sign-in, as after a password reset.
  c.api.notifier.sessions_ended(me.id, 0);
  return no_content();
}

// Each row asks for a signed-in user, which the handlers depend on when they read c.me.
const RouteRow kRoutes[] = {
    {"GET", "/auth/me", Auth::user, nullptr, get_me},
    {"PATCH", "/auth/me", Auth::user, nullptr, update_me},
    {"DELETE", "/auth/me", Auth::user, nullptr, delete_me},
    {"GET", "/auth/me/export", Auth::user, nullptr, export_me},
};

}  // namespace

RouteTable routes_account() { return kRoutes; }

}  // namespace tarnholm::server
