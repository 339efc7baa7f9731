#pragma once
// What one run of the binary does: serve (the default), or one of the operator's commands, which
// take the same settings to find the data.
#include <filesystem>
#include <string>

#include "config.hpp"

namespace tarnholm::server {

struct Command {
  enum class Kind { serve, help, version, reset_password, backup };
  Kind kind = Kind::serve;
  Config cfg;
  std::string user;           // reset-password --user
  std::filesystem::path out;  // backup --out
};

// Parses argv (an optional command first, then flags of the form --name value or --name=value)
// over the environment. Throws std::invalid_argument with a message fit for the terminal.
Command parse_command(int argc, char** argv);

std::string version();

}  // namespace tarnholm::server
