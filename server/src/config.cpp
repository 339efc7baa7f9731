/*
 * Turns environment variables and command-line arguments into one Command. A single table of
 * settings drives the environment lookup, the check of flag names and the help text. Both sources
 * fill one map from flag name to text, the command line last so that it wins. settings_from() then
 * converts that map into a Config, and a setting that is absent from it leaves its field as Config
 * initialised it. Input that fails a check is reported by throwing std::invalid_argument.
 */
#include "config.hpp"

#include "command_line.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace tarnholm::server {
namespace {

// `flag` is stored without its leading dashes and doubles as the key in the map of values, so
// settings_from() has to look a setting up under exactly this spelling.
struct Setting {
  const char* flag;
  const char* env;
  const char* help;
};

// A new setting needs a row here and a lookup in settings_from(): without the row its flag is
// refused as unknown and its variable is not read. The defaults named in the help are plain text,
// so changing a default elsewhere means changing it here too.
const Setting kSettings[] = {
    {"listen", "TARNHOLM_LISTEN", "address:port to listen on (default 127.0.0.1:8080)"},
    {"data", "TARNHOLM_DATA", "data directory: database, uploads, keys (default ./var)"},
    {"uploads-dir", "TARNHOLM_UPLOADS_DIR",
     "folder of uploaded files; point every server process at one shared folder (default <data>/uploads)"},
    {"token-key-file", "TARNHOLM_TOKEN_KEY_FILE",
     "file of the key that signs session tokens, made on first start (default <data>/jwt.key);"
     " server processes serving one community must share it"},
    {"database", "TARNHOLM_DATABASE",
     "postgres://user@host:port/db to keep the data in PostgreSQL, shared by several server processes"
     " (default: SQLite in the data directory); give the password in PGPASSWORD or PGPASSFILE rather"
     " than in the address, which other users of the machine may see"},
    {"database-connections", "TARNHOLM_DATABASE_CONNECTIONS",
     "PostgreSQL connections per process (default --threads plus --workers)"},
    {"bundle", "TARNHOLM_BUNDLE", "folder of the built page bundle to serve to browsers"},
    {"public-origin", "TARNHOLM_PUBLIC_ORIGIN", "origin users reach the server at"},
    {"allowed-origins", "TARNHOLM_ALLOWED_ORIGINS", "comma-separated extra origins for CORS"},
    {"threads", "TARNHOLM_THREADS", "worker threads (default 1)"},
    {"workers", "TARNHOLM_WORKERS", "threads answering REST requests (default 4)"},
    {"gateway-rate", "TARNHOLM_GATEWAY_RATE", "gateway frames per second per connection (default 20)"},
    {"max-upload-mb", "TARNHOLM_MAX_UPLOAD_MB", "largest upload in MiB (default 25)"},
    {"media-url", "TARNHOLM_MEDIA_URL", "media server proxied under /livekit, e.g. http://127.0.0.1:7880"},
    {"livekit-key", "TARNHOLM_LIVEKIT_KEY", "API key for media room tokens"},
    {"livekit-secret", "TARNHOLM_LIVEKIT_SECRET", "API secret for media room tokens"},
    {"translator-url", "TARNHOLM_TRANSLATOR_URL", "LibreTranslate-compatible API for translation"},
    {"translator-key", "TARNHOLM_TRANSLATOR_KEY", "API key for the translator, if it needs one"},
    {"updates", "TARNHOLM_UPDATES", "folder served as /updates (latest.json and packages)"},
    {"trusted-proxies", "TARNHOLM_TRUSTED_PROXIES",
     "comma-separated addresses or CIDR ranges of reverse proxies whose X-Forwarded-For is believed"},
    {"bus", "TARNHOLM_BUS",
     "redis://host:port[/db] carrying live events between several server processes behind one "
     "address (default: none, one process)"},
    {"max-connections", "TARNHOLM_MAX_CONNECTIONS", "open connections in all (default 4000)"},
    {"max-connections-per-address", "TARNHOLM_MAX_CONNECTIONS_PER_ADDRESS",
     "open connections from one address, trusted proxies exempt (default 256)"},
    {"max-gateway-per-account", "TARNHOLM_MAX_GATEWAY_PER_ACCOUNT", "gateway sockets of one account (default 20)"},
    {"gateway-idle-seconds", "TARNHOLM_GATEWAY_IDLE_SECONDS",
     "seconds a gateway socket may stay silent, pings unanswered, before it is closed (default 60)"},
    {"account-frame-rate", "TARNHOLM_ACCOUNT_FRAME_RATE",
     "gateway frames per second of one account over all its sockets (default twice --gateway-rate)"},
    {"signups-per-hour", "TARNHOLM_SIGNUPS_PER_HOUR", "new accounts per address per hour, 0 = no limit (default 20)"},
    {"upload-quota-mb", "TARNHOLM_UPLOAD_QUOTA_MB", "uploaded files kept per account in MiB (default 1024)"},
    {"mls-inbox-mb", "TARNHOLM_MLS_INBOX_MB", "queued encryption deliveries per recipient in MiB (default 64)"},
    {"max-categories", "TARNHOLM_MAX_CATEGORIES", "categories of one server (default 200)"},
    {"max-invites", "TARNHOLM_MAX_INVITES", "usable invites of one server (default 1000)"},
    {"max-events", "TARNHOLM_MAX_EVENTS", "events of one server (default 500)"},
    {"max-open-tickets", "TARNHOLM_MAX_OPEN_TICKETS", "tickets not yet closed in one server (default 1000)"},
    {"max-open-tickets-per-member", "TARNHOLM_MAX_OPEN_TICKETS_PER_MEMBER",
     "tickets not yet closed of one member in one server (default 20)"},
};

// Empty items are dropped, so "a,,b," gives a and b, and an empty text gives an empty list. Spaces
// are kept as part of an item.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

static Config settings_from(const std::map<std::string, std::string>& values);

std::string version() { return TARNHOLM_VERSION; }

std::string usage() {
  std::ostringstream out;
  out << "usage: tarnholm-server [--name value ...]           serve\n"
         "       tarnholm-server reset-password --user NAME [--data DIR] [--database URL]\n"
         "           prints a one-time code (valid 24 hours) the member enters under"
         " \"Forgot password?\"\n"
         "       tarnholm-server backup --out FOLDER [--data DIR] [--database URL]\n"
         "           copies a running server's data into a new folder that --data can start"
         " from;\n"
         "           over PostgreSQL only the files (dump the database with pg_dump)\n"
         "       tarnholm-server --help | -h | --version\n"
         "settings:\n";
  // Printed from the table in its order, so a new row shows up in the help by itself.
  for (const auto& s : kSettings) {
    out << "  --" << s.flag << " (env " << s.env << "): " << s.help << "\n";
  }
  return out.str();
}

// Works in passes: the command word, help and version, the environment, the flags, and last the
// checks that need all of them. Values stay text until settings_from() runs at the end, so a flag
// that replaces a malformed environment value also spares it from being checked.
Command parse_command(int argc, char** argv) {
  Command cmd;
  int first = 1;
  if (argc > 1) {
    const std::string name = argv[1];
    if (name == "reset-password") cmd.kind = Command::Kind::reset_password;
    if (name == "backup") cmd.kind = Command::Kind::backup;
    // Only a recognised command word is stepped over. Any other first word stays in line for the
    // flag loop, which refuses it unless it starts with two dashes.
    if (cmd.kind != Command::Kind::serve) first = 2;
  }
  // Asking for help or the version never fails, whatever else is on the line.
  for (int i = 1; i < argc; ++i) {
    // Values are looked at as well as flags, so `--data -h` asks for help too. Returning here
    // leaves cfg without any of the settings given, so a caller has to look at kind before using
    // it.
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      cmd.kind = Command::Kind::help;
      return cmd;
    }
    if (arg == "--version") {
      cmd.kind = Command::Kind::version;
      return cmd;
    }
  }
  std::map<std::string, std::string> values;
  for (const auto& s : kSettings) {
    // A variable that is set but empty still counts as given: an empty TARNHOLM_WORKERS is refused
    // later as not a number, while an empty TARNHOLM_MEDIA_URL becomes an empty text.
    if (const char* v = std::getenv(s.env)) values[s.flag] = v;
  }
  // Flags of one command only; they have no environment variable.
  const char* own_flag = cmd.kind == Command::Kind::reset_password ? "user"
                         : cmd.kind == Command::Kind::backup       ? "out"
                                                                   : nullptr;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument: " + arg);
    arg = arg.substr(2);
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for --" + arg);
      // The next argument is taken whatever it looks like, so a value may itself begin with
      // dashes. The increment keeps the loop from reading it again as a flag.
      value = argv[++i];
    }
    // Must come before the lookup in the table, which has no row for these flags and would refuse
    // them. Under any other command they do end up there, so `--out` is unknown when serving.
    if (own_flag && arg == own_flag) {
      if (cmd.kind == Command::Kind::backup) {
        cmd.out = value;
      } else {
        cmd.user = value;
      }
      continue;
    }
    bool known = false;
    for (const auto& s : kSettings) known = known || arg == s.flag;
    if (!known) throw std::invalid_argument("unknown setting --" + arg);
    // Replaces what the environment gave; a flag given twice keeps its last value.
    values[arg] = value;
  }
  // Checked after the loop because the flag may stand anywhere among the others. An empty value,
  // as in `--user=`, counts as missing.
  if (cmd.kind == Command::Kind::reset_password && cmd.user.empty()) {
    throw std::invalid_argument("reset-password needs --user NAME");
  }
  if (cmd.kind == Command::Kind::backup && cmd.out.empty()) {
    throw std::invalid_argument("backup needs --out FOLDER");
  }
  cmd.cfg = settings_from(values);
  return cmd;
}

// Accepts only a line that means serving. argv[1] exists when the message names it, since kind
// differs from serve only if at least one argument was given.
Config parse_config(int argc, char** argv) {
  auto cmd = parse_command(argc, argv);
  if (cmd.kind != Command::Kind::serve) throw std::invalid_argument("not a setting: " + std::string(argv[1]));
  return cmd.cfg;
}

static Config settings_from(const std::map<std::string, std::string>& values) {

  Config cfg;
  if (auto it = values.find("listen"); it != values.end()) {
    // The last colon separates the port, so an IPv6 host may hold colons: "[::1]:8080" gives the
    // host "[::1]", brackets included, and port 8080.
    auto colon = it->second.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen needs address:port");
    cfg.listen_host = it->second.substr(0, colon);
    int port = std::atoi(it->second.c_str() + colon + 1);
    // Checked while still an int, because the cast to 16 bits would wrap: 70000 would turn into
    // 4464. Port 0 passes.
    if (port < 0 || port > 65535) throw std::invalid_argument("--listen port out of range");
    cfg.listen_port = static_cast<std::uint16_t>(port);
  }
  if (auto it = values.find("data"); it != values.end()) cfg.data_dir = it->second;
  if (auto it = values.find("uploads-dir"); it != values.end()) cfg.uploads_folder = it->second;
  if (auto it = values.find("token-key-file"); it != values.end()) cfg.token_key = it->second;
  if (auto it = values.find("bundle"); it != values.end()) cfg.bundle_dir = it->second;
  if (auto it = values.find("public-origin"); it != values.end()) cfg.public_origin = it->second;
  if (auto it = values.find("allowed-origins"); it != values.end()) {
    cfg.allowed_origins = split_list(it->second);
  }
  if (auto it = values.find("threads"); it != values.end()) {
    // Raised to 1 rather than refused, unlike the numbers read below: both 0 and -3 give one
    // thread.
    cfg.threads = std::max(1, std::atoi(it->second.c_str()));
  }
  // Gives nothing when the setting is absent, so the caller leaves the field alone. The whole text
  // must be a number: "20x" stops strtod at the x and is refused. Both bounds are themselves
  // allowed.
  auto number = [&](const char* key, double lo, double hi) -> std::optional<double> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || v < lo || v > hi) {
      throw std::invalid_argument(std::string("--") + key + " must be a number from " +
                                  std::to_string(static_cast<long long>(lo)) + " to " +
                                  std::to_string(static_cast<long long>(hi)));
    }
    return v;
  };
  // Fractions pass number() and are cut off by the cast, so 2.9 gives 2 workers.
  if (auto v = number("workers", 1, 256)) cfg.workers = static_cast<int>(*v);
  if (auto v = number("database-connections", 1, 1000)) {
    cfg.database_connections = static_cast<int>(*v);
  }
  if (auto it = values.find("database"); it != values.end()) {
    cfg.database_url = it->second;
    // rfind() from position 0 tests for a prefix. Only the scheme is checked, and the message
    // leaves out the value, which may carry a password.
    if (cfg.database_url.rfind("postgres://", 0) != 0 &&
        cfg.database_url.rfind("postgresql://", 0) != 0) {
      throw std::invalid_argument("--database must be a postgres:// address");
    }
  }
  if (auto v = number("gateway-rate", 1, 1e6)) cfg.gateway_rate = *v;
  if (auto v = number("max-upload-mb", 1, 4096)) {
    // Multiplied before the cast, so part of a MiB counts: 1.5 gives 1572864 bytes. The upper
    // bound of 4096 MiB is 2^32 bytes, one more than 32 bits can hold.
    cfg.max_upload_bytes = static_cast<std::uint64_t>(*v * 1024 * 1024);
  }
  if (auto v = number("max-connections", 16, 1e6)) cfg.max_connections = static_cast<int>(*v);
  if (auto v = number("max-connections-per-address", 1, 1e6)) cfg.max_connections_per_address = static_cast<int>(*v);
  if (auto v = number("max-gateway-per-account", 1, 10000)) cfg.max_gateway_per_account = static_cast<int>(*v);
  if (auto v = number("gateway-idle-seconds", 2, 3600)) cfg.gateway_idle_seconds = static_cast<int>(*v);
  if (auto v = number("account-frame-rate", 1, 1e6)) cfg.account_frame_rate = *v;
  // The lower bound is 0 here, not 1, because 0 stands for no limit.
  if (auto v = number("signups-per-hour", 0, 1e6)) cfg.signups_per_hour = static_cast<int>(*v);
  if (auto v = number("upload-quota-mb", 1, 1e7)) cfg.upload_quota_bytes = static_cast<std::uint64_t>(*v * 1024 * 1024);
  if (auto v = number("mls-inbox-mb", 1, 1e5)) cfg.mls_inbox_bytes = static_cast<std::uint64_t>(*v * 1024 * 1024);
  if (auto v = number("max-categories", 1, 1e5)) cfg.max_categories = static_cast<int>(*v);
  if (auto v = number("max-invites", 1, 1e6)) cfg.max_invites = static_cast<int>(*v);
  if (auto v = number("max-events", 1, 1e6)) cfg.max_events = static_cast<int>(*v);
  if (auto v = number("max-open-tickets", 1, 1e6)) cfg.max_open_tickets = static_cast<int>(*v);
  if (auto v = number("max-open-tickets-per-member", 1, 1e5)) cfg.max_open_tickets_per_member = static_cast<int>(*v);
  if (auto it = values.find("bus"); it != values.end()) {
    cfg.bus_url = it->second;
    if (cfg.bus_url.rfind("redis://", 0) != 0) throw std::invalid_argument("--bus must be a redis://host:port[/db] address");
  }
  if (auto it = values.find("trusted-proxies"); it != values.end()) {
    cfg.trusted_proxies = split_list(it->second);
  }
  // For settings taken as they are, with no check; `out` is untouched when the key is absent.
  auto text = [&](const char* key, std::string& out) {
    if (auto it = values.find(key); it != values.end()) out = it->second;
  };
  text("media-url", cfg.media_url);
  text("livekit-key", cfg.livekit_key);
  text("livekit-secret", cfg.livekit_secret);
  text("translator-url", cfg.translator_url);
  text("translator-key", cfg.translator_key);
  if (auto it = values.find("updates"); it != values.end()) cfg.updates_dir = it->second;
  return cfg;
}

}  // namespace tarnholm::server
