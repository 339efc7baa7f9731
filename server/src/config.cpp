#include "config.hpp"

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

namespace tarnholm::server {
namespace {

struct Setting {
  const char* flag;
  const char* env;
  const char* help;
};

const Setting kSettings[] = {
    {"listen", "TARNHOLM_LISTEN", "address:port to listen on (default 127.0.0.1:8080)"},
    {"data", "TARNHOLM_DATA", "data directory: database, uploads, keys (default ./var)"},
    {"bundle", "TARNHOLM_BUNDLE", "folder of the built page bundle to serve to browsers"},
    {"public-origin", "TARNHOLM_PUBLIC_ORIGIN", "origin users reach the server at"},
    {"allowed-origins", "TARNHOLM_ALLOWED_ORIGINS", "comma-separated extra origins for CORS"},
    {"threads", "TARNHOLM_THREADS", "worker threads (default 1)"},
};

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

std::string usage() {
  std::ostringstream out;
  out << "usage: tarnholm-server [--name value ...]\n";
  for (const auto& s : kSettings) {
    out << "  --" << s.flag << " (env " << s.env << "): " << s.help << "\n";
  }
  return out.str();
}

Config parse_config(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (const auto& s : kSettings) {
    if (const char* v = std::getenv(s.env)) values[s.flag] = v;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument: " + arg);
    arg = arg.substr(2);
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for --" + arg);
      value = argv[++i];
    }
    bool known = false;
    for (const auto& s : kSettings) known = known || arg == s.flag;
    if (!known) throw std::invalid_argument("unknown setting --" + arg);
    values[arg] = value;
  }

  Config cfg;
  if (auto it = values.find("listen"); it != values.end()) {
    auto colon = it->second.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen needs address:port");
    cfg.listen_host = it->second.substr(0, colon);
    int port = std::atoi(it->second.c_str() + colon + 1);
    if (port < 0 || port > 65535) throw std::invalid_argument("--listen port out of range");
    cfg.listen_port = static_cast<std::uint16_t>(port);
  }
  if (auto it = values.find("data"); it != values.end()) cfg.data_dir = it->second;
  if (auto it = values.find("bundle"); it != values.end()) cfg.bundle_dir = it->second;
  if (auto it = values.find("public-origin"); it != values.end()) cfg.public_origin = it->second;
  if (auto it = values.find("allowed-origins"); it != values.end()) {
    cfg.allowed_origins = split_list(it->second);
  }
  if (auto it = values.find("threads"); it != values.end()) {
    cfg.threads = std::max(1, std::atoi(it->second.c_str()));
  }
  return cfg;
}

}  // namespace tarnholm::server
