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
  std::filesystem::path bundle_dir;  // built page bundle served to browsers; empty = none
  std::string public_origin;         // e.g. https://chat.example.org
  std::vector<std::string> allowed_origins;
  int threads = 1;
};

// Parses argv (flags of the form --name value or --name=value) over the environment.
// Throws std::invalid_argument with a message fit for the terminal.
Config parse_config(int argc, char** argv);

std::string usage();

}  // namespace tarnholm::server
