#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnholm::server {

// Every setting comes from a flag or, failing that, an environment variable; there is no
// configuration file. Secrets the server generates live in the data directory.
struct Config {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  std::filesystem::path data_dir = "var";
  std::string database_url;      // postgres://...; empty = the SQLite file in data_dir
  int database_connections = 0;  // PostgreSQL connections per process; 0 = one per thread
  std::filesystem::path uploads_folder;  // --uploads-dir; empty = <data_dir>/uploads
  // Stored uploads; several processes may share the folder.
  std::filesystem::path uploads_dir() const {
    return uploads_folder.empty() ? data_dir / "uploads" : uploads_folder;
  }
  // The key that signs session tokens: a file rather than a database row, so a copy or a reader
  // of the database cannot mint sessions. Processes serving one community share the file.
  std::filesystem::path token_key;  // --token-key-file; empty = <data_dir>/jwt.key
  std::filesystem::path token_key_file() const { return token_key.empty() ? data_dir / "jwt.key" : token_key; }
  // Bodies of uploads still arriving: this process's own, whatever folder the uploads share.
  std::filesystem::path spool_dir() const { return data_dir / "spool"; }
  std::filesystem::path bundle_dir;  // built page bundle served to browsers; empty = none
  std::string public_origin;         // e.g. https://chat.example.org
  std::vector<std::string> allowed_origins;
  int threads = 1;
  int workers = 4;  // threads that answer REST requests (password hashing must not stall I/O)
  double gateway_rate = 20;  // frames per second per gateway connection (burst: twice that)
  std::int64_t access_token_seconds = 900;
  std::int64_t refresh_token_days = 30;
  std::uint64_t max_upload_bytes = 25ull << 20;
  std::string media_url;       // LiveKit-compatible media server proxied under /livekit
  std::string livekit_key;     // API key and secret that sign room tokens
  std::string livekit_secret;
  std::string translator_url;  // LibreTranslate-compatible API; empty = no translation
  std::string translator_key;
  std::filesystem::path updates_dir;  // served under /updates; empty = no update feed

  // Live events between the processes that share one database; empty = this process alone.
  std::string bus_url;

  // Addresses (or CIDR ranges) of reverse proxies whose X-Forwarded-For names the real client.
  std::vector<std::string> trusted_proxies;
  // Open connections (HTTP and WebSocket) in all and from one address (trusted proxies exempt).
  int max_connections = 4000;
  int max_connections_per_address = 256;
  int max_gateway_per_account = 20;       // gateway sockets of one account
  int gateway_idle_seconds = 60;          // a socket that answers no ping for this long is closed
  double account_frame_rate = 0;          // gateway frames per second of one account, all sockets; 0 = twice gateway_rate
  int signups_per_hour = 20;              // new accounts per address per hour; 0 = no limit
  std::uint64_t upload_quota_bytes = 1ull << 30;  // stored uploads per account
  std::uint64_t mls_inbox_bytes = 64ull << 20;    // queued MLS deliveries per recipient
  // What one server may hold, so a single member with the right permission cannot grow its lists
  // (and every member's reads of them) without end.
  int max_categories = 200;
  int max_invites = 1000;                 // invites still usable
  int max_events = 500;
  int max_open_tickets = 1000;            // not yet closed, all members together
  int max_open_tickets_per_member = 20;
};

// Parses argv (flags of the form --name value or --name=value) over the environment.
// Throws std::invalid_argument with a message fit for the terminal.
Config parse_config(int argc, char** argv);

std::string usage();

}  // namespace tarnholm::server
