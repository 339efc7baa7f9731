#pragma once
// With TARNHOLM_TEST_POSTGRES set (postgres://user@host:port of a throw-away cluster), every
// TestServer keeps its data in a fresh PostgreSQL database instead of a SQLite file.
#include <filesystem>
#include <string>
#include <vector>

namespace tarnholm::server::test {

std::string postgres_cluster();
// Creates an empty database on that cluster and returns its address.
std::string create_postgres_database();
void drop_postgres_database(const std::string& url);
// Runs statements on a database (setup that no REST call can make).
void postgres_exec(const std::string& url, const std::string& sql);
// A one-row, one-column answer as a number.
std::int64_t postgres_scalar(const std::string& url, const std::string& sql);
// For a server binary on this data folder: `--database <address>` of a database made for the
// folder (the same one each time), or nothing when no cluster is named.
std::vector<std::string> database_args(const std::filesystem::path& data);
void drop_database_of(const std::filesystem::path& data);

}  // namespace tarnholm::server::test
