#pragma once
// With TARNHOLM_TEST_POSTGRES set (postgres://user@host:port of a throw-away cluster), every
// TestServer keeps its data in a fresh PostgreSQL database instead of a SQLite file.
#include <string>

namespace tarnholm::server::test {

std::string postgres_cluster();
// Creates an empty database on that cluster and returns its address.
std::string create_postgres_database();
void drop_postgres_database(const std::string& url);
// Runs statements on a database (setup that no REST call can make).
void postgres_exec(const std::string& url, const std::string& sql);

}  // namespace tarnholm::server::test
