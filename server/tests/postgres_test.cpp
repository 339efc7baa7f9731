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
  c.max_open_tickets_per_member = 1000;
  return c;
}

// One database and the one token key file its processes share, as deployed.
struct SharedDatabase {
  std::string url = create_postgres_database();
  std::filesystem::path keys = temp_dir("shared-keys");
  ~SharedDatabase() {
    drop_postgres_database(url);
    std::error_code ec;
    std::filesystem::remove_all(keys, ec);
  }
  std::string key_file() const { return (keys / "jwt.key").string(); }
};

// The same as a binary of its own: what two processes claiming at once really do.
std::vector<std::string> process_args(const SharedDatabase& db) {
  return {"--database", db.url, "--token-key-file", db.key_file(), "--gateway-rate", "1000",
          "--max-open-tickets-per-member", "1000"};
}

}  // namespace

TEST(Postgres, ClusterIsThere) {
  ASSERT_FALSE(postgres_cluster().empty()) << "TARNHOLM_TEST_POSTGRES names no cluster";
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

TEST(Postgres, KeyPackageIsNeverHandedOutTwiceAcrossProcesses) {
  SharedDatabase db;
  ServerProcess one{process_args(db)}, two{process_args(db)};
  auto a = one.signup("alice"), b = one.signup("bob");
  std::string server = one.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = one.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  ASSERT_EQ(two.api("POST", "/invites/" + code, nullptr, b.token).status, 200);
  const int n = 90;
  // Encrypted channels enough that alice may take every one of bob's packages.
  for (int i = 0; i < n; ++i) one.api("POST", "/servers/" + server + "/channels", {{"name", "vault"}, {"e2ee", true}}, a.token);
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

TEST(Postgres, TicketNumbersAreUniquePerServerAcrossProcesses) {
  SharedDatabase db;
  ServerProcess one{process_args(db)}, two{process_args(db)};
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

TEST(Postgres, PasswordsInAddressesNeverShow) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgres://app:s3cret@db.example:5432/chat", "postgres://app:***@db.example:5432/chat"},
      {"postgresql://app:p%40ss@db/chat?sslmode=require", "postgresql://app:***@db/chat?sslmode=require"},
      {"postgres://app@db/chat?password=s3cret&sslmode=require",
       "postgres://app@db/chat?password=***&sslmode=require"},
      {"postgres://app@db/chat?sslmode=require&password=s3cret", "postgres://app@db/chat?sslmode=require&password=***"},
      {"postgres://db/chat", "postgres://db/chat"},
      // An @ in the path or query is no user part.
      {"postgres://db/chat?application_name=a:b@c", "postgres://db/chat?application_name=a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_database_url(c.url), c.shown) << c.url;
}

TEST(Postgres, AnUnreachableDatabaseIsAClearErrorWithoutThePassword) {
  const auto cluster = postgres_cluster();
  const auto host = cluster.substr(cluster.find('@') + 1);
  // The cluster trusts loopback, so the password is carried along but never checked.
  const std::string url = "postgres://postgres:Hunter2-secret@" + host + "/no_such_database_here";
  try {
    open_postgres_storage(url, 1);
    ADD_FAILURE() << "opened a database that does not exist";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_database_here"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("Hunter2"), std::string::npos) << e.what();
  }
  // The binary says the same on its way out, with the same care.
  try {
    ServerProcess p{{"--database", url}};
    ADD_FAILURE() << "the server started on a database that does not exist";
  } catch (const std::exception& e) {
    const std::string log = e.what();
    EXPECT_NE(log.find("cannot connect to the database"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hunter2"), std::string::npos) << log;
  }
}

TEST(Postgres, ConnectionsCutByTheDatabaseAreMadeAgain) {
  SharedDatabase db;
  TestServer s(on(db.url));
  auto a = s.signup("alice");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  const auto name = db.url.substr(db.url.rfind('/') + 1);
  // What a restart or failover of the database does to every open connection.
  postgres_exec(db.url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                            name + "' AND pid <> pg_backend_pid()");
  for (int i = 0; i < 12; ++i) {  // more calls than the pool has connections
    auto r = s.api("GET", "/servers/" + server + "/channels", nullptr, a.token);
    ASSERT_EQ(r.status, 200) << "call " << i << ": " << r.body;
  }
  EXPECT_EQ(s.api("POST", "/auth/login", {{"username", "alice"}, {"password", "password123"}}).status, 200);
}

// The binaries as deployed: two processes over one database and one shared uploads folder, the
// password given the safe way (PGPASSWORD) rather than in the address.
TEST(Postgres, TwoProcessesShareDataTokensAndUploads) {
  SharedDatabase db;
  auto uploads = temp_dir("shared-uploads");
  ServerProcess a{{"--database", db.url, "--token-key-file", db.key_file(), "--uploads-dir", uploads.string()}};
  ServerProcess b{{"--database", db.url, "--token-key-file", db.key_file(), "--uploads-dir", uploads.string()}};
  auto alice = a.signup("alice");
  // A token one process signed is good on the other.
  auto me = b.api("GET", "/users/" + alice.id, nullptr, alice.token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.j()["id"], alice.id);

  const std::string bound = "----tarnholmBoundary7";
  const std::string bytes = "hello from process a";
  std::string body = "--" + bound +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n" +
                     bytes + "\r\n--" + bound + "--\r\n";
  auto up = http_call(a.port(), "POST", "/api/uploads", body,
                      {{"content-type", "multipart/form-data; boundary=" + bound},
                       {"authorization", "Bearer " + alice.token}});
  ASSERT_EQ(up.status, 201) << up.body;
  std::string url = up.j()["url"];
  auto got = http_call(b.port(), "GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  // Nothing of either process's own work waits in the shared folder.
  for (auto& e : std::filesystem::directory_iterator(uploads)) {
    EXPECT_EQ(e.path().filename().string().rfind("spool-", 0), std::string::npos) << e.path();
  }
  std::error_code ec;
  std::filesystem::remove_all(uploads, ec);
}
