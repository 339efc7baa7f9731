#pragma once
// Commands the server's operator runs on the same binary, beside (or without) a running server:
// they reach the data the way the server does, through the same settings.
#include <filesystem>
#include <ostream>
#include <string>

#include "config.hpp"

namespace tarnholm::server {

// Prints a one-time password reset code for the account, alone on the last line. Exit status.
int run_reset_password(const Config& cfg, const std::string& username, std::ostream& out,
                       std::ostream& err);

// Writes a data folder that `--data <out>` starts from: a consistent snapshot of the SQLite
// database, the signing and media keys, and the uploads. Over PostgreSQL the database is left to
// pg_dump and only the files are copied. Exit status.
int run_backup(const Config& cfg, const std::filesystem::path& out_dir, std::ostream& out,
               std::ostream& err);

}  // namespace tarnholm::server
