#pragma once
// The REST API under /api, free of any transport: requests in, responses out.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "storage.hpp"

namespace tarnholm::server {

struct ApiRequest {
  std::string method;  // upper case
  std::string path;    // below /api, without the query
  std::map<std::string, std::string> query;
  std::string body;
  std::string authorization;
  std::string content_type;
  std::string remote;
};

struct ApiResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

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

 private:
  struct Entry {
    int failures = 0;
    std::int64_t locked_until = 0, last = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  int free_, max_lock_;
};

struct Identity {
  Id user = 0, session = 0;
};

class Api {
 public:
  Api(Storage& db, const Config& cfg, std::string jwt_key, Notifier& notifier);
  ApiResponse handle(const ApiRequest& req);

  // Checks an access token (also used by the gateway).
  std::optional<Identity> authenticate_token(const std::string& token);
  std::string issue_access(Id user, Id session);

  struct Call;
  using Handler = std::function<ApiResponse(Call&)>;

  Storage& db;
  const Config& cfg;
  Notifier& notifier;
  Throttle account_throttle{5, 900};
  Throttle address_throttle{30, 900};

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{}" = a parameter
    bool open;
    Handler handler;
  };
  void add(const std::string& method, const std::string& pattern, bool open, Handler h);
  void add_auth_routes();
  void add_guild_routes();
  void add_content_routes();

  std::string jwt_key_;
  std::vector<Route> routes_;
};

// Loads the JWT signing key from the data directory, creating it (mode 0600) on first start.
std::string load_or_create_key(const std::filesystem::path& file);

}  // namespace tarnholm::server
