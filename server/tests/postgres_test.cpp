// Two servers over one PostgreSQL database, as two processes behind one address would be: what
// one database transaction guarantees must hold between them too. Needs TARNHOLM_TEST_POSTGRES.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "crypto.hpp"
#include "harness.hpp"
#include "pg_harness.hpp"
#include "storage/repos.hpp"

using namespace tarnholm::server;
using namespace tarnholm::server::test;

namespace {

Config on(const std::string& url) {
  Config c;
  c.database_url = url;
  c.gateway_rate = 1000;
  return c;
}

struct SharedDatabase {
  std::string url = create_postgres_database();
  ~SharedDatabase() { drop_postgres_database(url); }
};

// A one-row, one-column answer.
std::int64_t scalar(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::int64_t v = PQntuples(r) ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(c);
  return v;
}

}  // namespace

TEST(Postgres, ClusterIsThere) {
  ASSERT_FALSE(postgres_cluster().empty()) << "TARNHOLM_TEST_POSTGRES names no cluster";
}

TEST(Postgres, MigrationsAreTrackedAndANewerSchemaIsRefused) {
  SharedDatabase db;
  open_postgres_storage(db.url, 1);
  EXPECT_EQ(scalar(db.url, "SELECT max(version) FROM schema_migrations"), schema_version());
  // Opening again applies nothing twice.
  open_postgres_storage(db.url, 1);
  EXPECT_EQ(scalar(db.url, "SELECT count(*) FROM schema_migrations"), schema_version());
  postgres_exec(db.url, "INSERT INTO schema_migrations(version, applied_at) VALUES (999, 0)");
  try {
    open_postgres_storage(db.url, 1);
    ADD_FAILURE() << "a database of a newer server was opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("newer server"), std::string::npos) << e.what();
  }
}

TEST(Postgres, WrongAddressIsAClearError) {
  try {
    open_postgres_storage(postgres_cluster() + "/no_such_database_here", 1);
    ADD_FAILURE() << "opened a database that does not exist";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect to the database"), std::string::npos)
        << e.what();
  }
}

TEST(Postgres, NamesAreUniqueWhateverTheirCase) {
  SharedDatabase db;
  TestServer a(on(db.url)), b(on(db.url));
  a.signup("Ingrid");
  auto r = b.api("POST", "/auth/register", {{"username", "ingrid"}, {"password", "password123"}});
  EXPECT_EQ(r.status, 409) << r.body;
  auto in = b.api("POST", "/auth/login", {{"username", "INGRID"}, {"password", "password123"}});
  EXPECT_EQ(in.status, 200) << in.body;
}

TEST(Postgres, KeyPackageIsNeverHandedOutTwiceAcrossServers) {
  SharedDatabase db;
  TestServer one(on(db.url)), two(on(db.url));
  auto a = one.signup("alice"), b = one.signup("bob");
  std::string server = one.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = one.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  ASSERT_EQ(two.api("POST", "/invites/" + code, nullptr, b.token).status, 200);
  const int n = 90;
  for (int batch = 0; batch < n; batch += 30) {
    json packages = json::array();
    for (int i = batch; i < batch + 30; ++i) packages.push_back(crypto::base64_encode("kp-" + std::to_string(i)));
    ASSERT_EQ(two.api("POST", "/keys/packages", {{"packages", packages}}, b.token).j()["stored"], 30);
  }

  std::mutex mu;
  std::multiset<std::string> got;
  int empties = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto& srv = t % 2 ? one : two;
      for (int i = 0; i < 15; ++i) {
        auto r = srv.api("POST", "/keys/packages/" + b.id + "/claim", nullptr, a.token);
        std::lock_guard lock(mu);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string d = r.j()["data"];
        d.empty() ? void(++empties) : void(got.insert(d));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "a package went out twice";
  EXPECT_EQ(empties, 8 * 15 - n);
}

TEST(Postgres, TicketNumbersAreUniquePerServerAcrossServers) {
  SharedDatabase db;
  TestServer one(on(db.url)), two(on(db.url));
  auto owner = one.signup("owner");
  std::string server = one.api("POST", "/servers", {{"name", "Help"}}, owner.token).j()["server"]["id"];
  std::string other = two.api("POST", "/servers", {{"name", "Other"}}, owner.token).j()["server"]["id"];
  std::mutex mu;
  std::multiset<std::int64_t> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto& srv = t % 2 ? one : two;
      for (int i = 0; i < 10; ++i) {
        auto r = srv.api("POST", "/servers/" + server + "/tickets", {{"subject", "s"}, {"body", "b"}}, owner.token);
        std::lock_guard lock(mu);
        ASSERT_EQ(r.status, 201) << r.body;
        numbers.insert(r.j()["number"].get<std::int64_t>());
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(numbers.size(), 60u);
  EXPECT_EQ(std::set<std::int64_t>(numbers.begin(), numbers.end()).size(), 60u) << "a number went out twice";
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 60);
  // Another server counts on its own.
  auto r = two.api("POST", "/servers/" + other + "/tickets", {{"subject", "s"}, {"body", "b"}}, owner.token);
  EXPECT_EQ(r.j()["number"], 1);
}

TEST(Postgres, RefreshTokenRotatesOnceAcrossServers) {
  SharedDatabase db;
  TestServer one(on(db.url)), two(on(db.url));
  auto a = one.signup("alice");
  // The same refresh token presented to both servers at once: one rotation wins, the other
  // call sees a reused token and the session ends.
  std::vector<int> statuses(2);
  std::thread t1([&] { statuses[0] = one.api("POST", "/auth/refresh", {{"refresh_token", a.refresh}}).status; });
  std::thread t2([&] { statuses[1] = two.api("POST", "/auth/refresh", {{"refresh_token", a.refresh}}).status; });
  t1.join();
  t2.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 401}));
}
