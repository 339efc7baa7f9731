// Support tickets: members open them, staff claim and close them.
#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// claimed_by_name and resolution are sent as null when unset, so a client finds every key in every
// ticket.
json ticket_json(const TicketRec& t) {
  return {{"id", id_json(t.id)},
          {"server_id", id_json(t.server_id)},
          {"number", t.number},
          {"subject", t.subject},
          {"body", t.body},
          {"status", t.status},
          {"opener_id", id_json(t.opener_id)},
          {"opener_name", t.opener_name},
          {"claimed_by_name", t.claimed_by_name ? json(*t.claimed_by_name) : json(nullptr)},
          {"resolution", t.resolution ? json(*t.resolution) : json(nullptr)},
          {"created_at", iso_time(t.created_at)}};
}

// The path holds a ticket id, so the server, and with it the caller's rights, is found through the
// ticket. Outsiders and ordinary members get the same "ticket not found" as for an id that does
// not exist. The opener knows the ticket exists and is told with a 403 that staff rights are
// needed.
TicketRec staff_ticket(Call& c) {
  auto t = c.api.db.misc().ticket(c.param_id(0));
  if (!t) fail(404, "ticket not found");
  auto ctx = member_of(c.api, t->server_id, c.me.user, "ticket not found");
  if (!ctx.access.has(perm::MANAGE_MESSAGES)) {
    fail(t->opener_id == c.me.user ? 403 : 404,
         t->opener_id == c.me.user ? "only staff with Manage Messages can do this" : "ticket not found");
  }
  return *t;
}

// Staff follow tickets in the server's log channel: each step is posted there as an embed by
// whoever took it. A log channel that is gone, voice or encrypted gets nothing (the server must
// never put plaintext into an encrypted channel).
void post_ticket_log(Api& api, const TicketRec& t, Id actor, const std::string& title,
                     const std::string& text) {
  auto server = api.db.guilds().server(t.server_id);
  if (!server || !server->ticket_log_channel_id) return;
  auto ch = api.db.channels().channel(*server->ticket_log_channel_id);
  // update_server checks the channel only at the moment it is chosen. The tests are repeated for
  // each post because the channel can be gone or different by then.
  if (!ch || ch->server_id != std::optional<Id>(t.server_id) || ch->kind == "voice" || ch->e2ee) return;
  NewMessage m;
  m.channel_id = ch->id;
  m.author_id = actor;
  // Ticket 7 with the subject Login, when opened, is titled "🎫 Ticket #7 opened: Login".
  json embed = {{"title", "🎫 Ticket #" + std::to_string(t.number) + " " + title + ": " + t.subject},
                {"description", text},
                {"color", 0xD4A64A},
                {"footer", "Tarnholm Tickets"}};
  m.embeds_json = json::array({embed}).dump();
  auto saved = api.db.messages().insert_message(m);
  // Sends the record that the insert returned rather than m, so clients see the message as it was
  // stored.
  api.notifier.to_channel(ch->id, json{{"op", "message"}, {"message", to_json(saved)}}.dump());
}

ApiResponse open_ticket(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  const auto& b = c.body();
  auto subject = need_string(b, "subject", 1, 200);
  auto body = need_string(b, "body", 1, 4000);
  // The member's own limit is tested before the server's, so someone over both hears about their
  // own tickets. With a limit of 3, the third ticket is accepted and the fourth refused.
  if (c.api.db.misc().open_ticket_count(ctx.server.id, c.me.user) >= c.api.cfg.max_open_tickets_per_member) {
    fail(429, "you already have " + std::to_string(c.api.cfg.max_open_tickets_per_member) +
                  " open tickets here, the limit; wait for staff to close some");
  }
  // No user id here: the count covers the tickets of all members together.
  if (c.api.db.misc().open_ticket_count(ctx.server.id, std::nullopt) >= c.api.cfg.max_open_tickets) {
    fail(429, "this server already has " + std::to_string(c.api.cfg.max_open_tickets) +
                  " open tickets, its limit; try again once staff have closed some");
  }
  auto t = c.api.db.misc().create_ticket(ctx.server.id, c.me.user, subject, body);
  post_ticket_log(c.api, t, c.me.user, "opened", "From " + t.opener_name + "\n\n" + t.body);
  return ok_json(ticket_json(t), 201);
}

// Newest first, a page at a time: `before` names the last ticket of the previous page.
ApiResponse list_tickets(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  std::optional<Id> only;
  // Left empty for staff, who see the tickets of the whole server; everyone else is narrowed to
  // the ones they opened.
  if (!ctx.access.has(perm::MANAGE_MESSAGES)) only = c.me.user;
  int limit = limit_param(c.req, 50, 100);
  auto before = query_id(c.req, "before");
  json out = json::array();
  for (const auto& t : c.api.db.misc().tickets_page(ctx.server.id, only, before, limit)) out.push_back(ticket_json(t));
  return ok_json(out);
}

ApiResponse claim_ticket(Call& c) {
  auto t = staff_ticket(c);
  if (!c.api.db.misc().claim_ticket(t.id, c.me.user)) fail(409, "this ticket is closed");
  // t was read before the claim, so comparing names shows whether the claim changed anything. From
  // no name to Ana is logged; Ana claiming her own ticket again succeeds without a second post.
  if (auto now = c.api.db.misc().ticket(t.id); now && now->claimed_by_name != t.claimed_by_name) {
    post_ticket_log(c.api, *now, c.me.user, "claimed", "Claimed by " + now->claimed_by_name.value_or("?"));
  }
  return no_content();
}

ApiResponse close_ticket(Call& c) {
  auto t = staff_ticket(c);
  // A missing resolution and one of blanks both become empty, which leaves it out of the log post
  // and sends the opener no message.
  auto resolution = trim(opt_string(c.body(), "resolution", 4000).value_or(""));
  // Settled before anything is posted, so a repeated close ends in a 409 without a second log
  // entry or direct message.
  if (!c.api.db.misc().close_ticket(t.id, c.me.user, resolution)) fail(409, "this ticket is closed already");
  // Read again so that the log and the message work from the ticket as it stands after closing.
  if (auto now = c.api.db.misc().ticket(t.id)) {
    auto me = c.api.db.accounts().user_by_id(c.me.user);
    std::string by = "Closed by " + (me ? me->display_name : std::string("?"));
    post_ticket_log(c.api, *now, c.me.user, "closed",
                    resolution.empty() ? by : by + "\n\nResolution: " + resolution);
    // The member hears the fix from the staffer who closed it, in their direct conversation.
    if (!resolution.empty() && now->opener_id != c.me.user) {
      NewMessage m;
      // open_conversation supplies the channel id, so it has to run before the message can be
      // inserted.
      m.channel_id = c.api.db.channels().open_conversation(c.me.user, now->opener_id);
      m.author_id = c.me.user;
      m.body = "Ticket #" + std::to_string(now->number) + " (" + now->subject + ") is closed. Resolution: " + resolution;
      auto saved = c.api.db.messages().insert_message(m);
      // A direct conversation is notified by its member list, unlike the log post, which goes to a
      // channel.
      c.api.notifier.to_users(c.api.db.channels().conversation_members(m.channel_id),
                              json{{"op", "message"}, {"message", to_json(saved)}}.dump());
    }
  }
  return no_content();
}

// The {} is a server id in the first two rows and a ticket id in the last two, which is why claim
// and close go through staff_ticket.
const RouteRow kRoutes[] = {
    {"POST", "/servers/{}/tickets", Auth::user, nullptr, open_ticket},
    {"GET", "/servers/{}/tickets", Auth::user, nullptr, list_tickets},
    {"POST", "/tickets/{}/claim", Auth::user, nullptr, claim_ticket},
    {"POST", "/tickets/{}/close", Auth::user, nullptr, close_ticket},
};

}  // namespace

RouteTable routes_tickets() { return kRoutes; }

}  // namespace tarnholm::server
