#pragma once
// The REST API under /api, free of any transport: requests in, responses out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "storage.hpp"
#include "token_service.hpp"

namespace tarnholm::server {

struct ApiRequest {
  std::string method;  // upper case
  std::string path;    // below /api, without the query
  std::map<std::string, std::string> query;
  std::string body;
  std::string authorization;
  std::string content_type;
  std::string remote;
  std::string user_agent;
  std::filesystem::path body_file;  // a large body spooled to disk (uploads); empty otherwise
};

struct ApiResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file, sent a piece at a time; the file goes when the last holder
  // lets go of it.
  std::shared_ptr<const std::filesystem::path> file;
};

// A file that is removed when the last holder of the pointer lets go.
std::shared_ptr<const std::filesystem::path> temporary_file(std::filesystem::path path);

ApiResponse api_error(int status, const std::string& message);

// What the REST side tells the live gateway.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void to_users(const std::vector<Id>& users, const std::string& frame) = 0;
  virtual void to_channel(Id channel, const std::string& frame) = 0;
  // Rights in the server changed: subscriptions that are no longer allowed end.
  virtual void recheck_server(Id server) = 0;
  // The user is no longer a member: their subscriptions and voice presence there end.
  virtual void left_server(Id server, Id user, const std::vector<Id>& channels) = 0;
  // A channel is gone: whoever is still in its voice room leaves it.
  virtual void channel_removed(Id) {}
  // A sign-in ended (session 0: every sign-in of the user but `keep`): its open sockets are closed.
  virtual void sessions_ended(Id user, Id session, Id keep = 0) = 0;
  // Whether the user has at least one live gateway connection.
  virtual bool online(Id user) = 0;
};

// Slows repeated failures per key (an account or an address).
class Throttle {
 public:
  Throttle(int free_failures, int max_lock_seconds)
      : free_(free_failures), max_lock_(max_lock_seconds) {}
  // Seconds the key must still wait, 0 when it may try now.
  int wait_seconds(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);
  // Whether the key has failed within the last hour.
  bool has_failed(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    std::int64_t locked_until = 0, last = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  int free_, max_lock_;
};

// At most `limit` events per key in each window of `window_seconds` (0 = no limit).
class WindowLimit {
 public:
  WindowLimit(int limit, int window_seconds) : limit_(limit), window_ms_(window_seconds * 1000LL) {}
  void set_limit(int limit) { limit_ = limit; }
  // Seconds until the key may act again, 0 when it may now.
  int wait_seconds(const std::string& key);
  void record(const std::string& key);
  // Checks and records in one step, so callers racing for the last place cannot all get it:
  // 0 when the event was counted, else the seconds to wait (nothing counted).
  int take(const std::string& key);
  // The same with a limit of the caller's choosing for this key (0 = no limit).
  int take(const std::string& key, int limit);
  // Undoes a take() whose event did not happen after all.
  void give_back(const std::string& key);

 private:
  void prune(std::int64_t now);
  struct Entry {
    std::int64_t start = 0;
    int count = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  int limit_;
  std::int64_t window_ms_;
};

class Api {
 public:
  Api(Storage& db, const Config& cfg, TokenService& tokens, Notifier& notifier);
  ApiResponse handle(const ApiRequest& req);

  struct Call;
  using Handler = ApiResponse (*)(Call&);

  struct RouteInfo {
    bool found = false, open = false;
    std::uint64_t body_limit = 0;
  };
  // What the table says about a request, before its body is read.
  RouteInfo route_info(const std::string& method, const std::string& path) const;

  Storage& db;
  const Config& cfg;
  TokenService& tokens;
  Notifier& notifier;
  Throttle account_throttle{5, 900};         // one account from one address
  Throttle address_throttle{30, 900};        // one address, whatever the account
  // One account from everywhere: slows only addresses that have themselves failed for it.
  Throttle account_wide_throttle{50, 60};
  Throttle second_factor_throttle{5, 900};   // second-factor codes of one account
  WindowLimit signups{20, 3600};             // new accounts per address per hour
  // Invite previews per address per minute: enough for anyone opening links, too few to guess codes.
  WindowLimit invite_previews{30, 60};
  WindowLimit exports{1, 60};                // data exports per account per minute
  // Key packages one member takes of another's in a day; the limit is set per pair at each claim.
  WindowLimit key_package_claims{0, 86400};
  // The translator's language list, asked for at most every ten minutes.
  struct {
    std::mutex mu;
    std::optional<std::string> body;
    std::int64_t at = 0;
  } translator_languages;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{}" = a parameter
    bool open;
    Handler handler;
    std::uint64_t body_limit;  // zero = the server's default
  };
  // The route whose pattern matches, its parameters filled in; `allowed` collects the methods of
  // rows that match the path only.
  const Route* match(const std::string& method, const std::vector<std::string>& segs,
                     std::vector<std::string>& params, std::string& allowed) const;

  std::vector<Route> routes_;
};

// "/a/b/" -> {"a", "b"}; "/" -> {""}. The one way paths are cut, for the table and requests alike.
std::vector<std::string> split_path(const std::string& path);

}  // namespace tarnholm::server
