// The schema on whichever engine the suite runs over (SQLite, or PostgreSQL when
// TARNHOLM_TEST_POSTGRES names a cluster): applied once, tracked in the database, never opened by
// a server older than it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "harness.hpp"
#include "pg_harness.hpp"
#include "storage.hpp"
#include "storage/repos.hpp"

using namespace tarnholm::server;
using namespace tarnholm::server::test;

namespace {

// One empty database of the engine under test; dropped afterwards.
struct Fixture {
  std::filesystem::path dir = temp_dir("migrations");
  std::string url = postgres_cluster().empty() ? "" : create_postgres_database();
  ~Fixture() {
    if (!url.empty()) drop_postgres_database(url);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<Storage> open() const {
    return url.empty() ? open_sqlite_storage(dir / "tarnholm.db") : open_postgres_storage(url, 2);
  }
  // What the database says its schema version is.
  std::int64_t version() const {
    if (!url.empty()) {
      return postgres_scalar(url, "SELECT max(version) FROM schema_migrations");
    }
    sqlite3* db = nullptr;
    sqlite3_open((dir / "tarnholm.db").c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    std::int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  }
  // Marks the database as made by a server one schema ahead of this one.
  void from_the_future() const {
    const auto next = std::to_string(schema_version() + 1);
    if (!url.empty()) {
      postgres_exec(url, "INSERT INTO schema_migrations(version, applied_at) VALUES (" + next + ", 0)");
      return;
    }
    sqlite3* db = nullptr;
    sqlite3_open((dir / "tarnholm.db").c_str(), &db);
    sqlite3_exec(db, ("PRAGMA user_version=" + next).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

}  // namespace

TEST(Migrations, AppliedOnceAndKeptAcrossOpenings) {
  Fixture f;
  std::string id;
  {
    auto db = f.open();
    id = std::to_string(db->accounts().create_user("ingrid", "Ingrid", "hash", std::nullopt).value());
  }
  EXPECT_EQ(f.version(), schema_version());
  auto db = f.open();  // nothing is applied twice, nothing is lost
  EXPECT_EQ(f.version(), schema_version());
  auto user = db->accounts().user_by_name("INGRID");
  ASSERT_TRUE(user) << "names are found whatever their case";
  EXPECT_EQ(std::to_string(user->id), id);
  if (!f.url.empty()) {
    EXPECT_EQ(postgres_scalar(f.url, "SELECT count(*) FROM schema_migrations"), schema_version());
  }
}

TEST(Migrations, ANewerSchemaIsRefusedAndLeftAlone) {
  Fixture f;
  f.open();
  f.from_the_future();
  try {
    f.open();
    ADD_FAILURE() << "a database of a newer server was opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("newer server"), std::string::npos) << e.what();
  }
  EXPECT_EQ(f.version(), schema_version() + 1);
}

TEST(Migrations, ServersStartingTogetherMigrateOnce) {
  Fixture f;
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        auto db = f.open();
        // Each opening can write at once: nobody is left with a half-made schema.
        if (!db->accounts().create_user("u" + std::to_string(i), "U", "hash", std::nullopt)) {
          errors[i] = "no account made";
        }
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(f.version(), schema_version());
}
