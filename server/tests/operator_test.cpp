// The operator's commands on the server binary: help and version, password reset codes and
// backups of a running server, against the real binary and its real database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "pg_harness.hpp"
#include "storage.hpp"

extern char** environ;

using namespace tarnholm::server;
using namespace tarnholm::server::test;

namespace {

struct Run {
  // Stays -1 when the binary did not exit by itself, for example when a signal ended it.
  int status = -1;
  std::string out, err;
  // Skips trailing newlines, then cuts after the newline before the last text. For "a\nCODE\n" the
  // text ends at index 5 and that newline is at 1, so four characters from index 2 are returned.
  // Output of nothing but newlines gives an empty string. The reset tests read the code this way.
  std::string last_line() const {
    auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    auto start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The binary run to its end, as an operator would from a shell.
Run run_binary(const std::vector<std::string>& extra) {
  auto dir = temp_dir("cmd");
  std::string bin = TARNHOLM_SERVER_BIN;
  std::vector<std::string> args = {bin};
  args.insert(args.end(), extra.begin(), extra.end());
  // argv holds pointers into the strings of args, so args must not change from here until the
  // spawn. The null pointer at the end marks where the list stops.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both streams go to files and not pipes, so a child that prints a lot cannot block on a full
  // pipe while this process only waits for it.
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  std::filesystem::remove_all(dir);
  return r;
}

// A command on a server process's data, with its database whichever engine it is on.
Run run_command(const std::string& command, const ServerProcess& s, std::vector<std::string> extra) {
  std::vector<std::string> args = {command, "--data", s.data().string()};
  for (auto& a : database_args(s.data())) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  return run_binary(args);
}

// Setup and checks no REST call can reach, on the server's own database.
std::int64_t db_scalar(const ServerProcess& s, const std::string& sql) {
  auto pg = database_args(s.data());
  // database_args is empty for SQLite; otherwise its second element is the connection value that
  // follows the flag.
  if (!pg.empty()) return postgres_scalar(pg[1], sql);
  sqlite3* db = nullptr;
  sqlite3_open((s.data() / "tarnholm.db").c_str(), &db);
  // The server may have the same file open, so a lock it holds is waited out for up to five
  // seconds instead of failing the query at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // -1 marks that no row came back, so this cannot serve queries whose answer may itself be -1.
  // The handles are closed before the throw.
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (v == -1) throw std::runtime_error("no answer to " + sql);
  return v;
}
void db_exec(const ServerProcess& s, const std::string& sql) {
  auto pg = database_args(s.data());
  if (!pg.empty()) return postgres_exec(pg[1], sql);
  sqlite3* db = nullptr;
  sqlite3_open((s.data() / "tarnholm.db").c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Copied first, because sqlite3_free releases the text that err points to. When there was no
  // error err is null, and freeing that does nothing.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + msg);
}

int recover(ServerProcess& s, const std::string& user, const std::string& code, const std::string& pw) {
  return s.api("POST", "/auth/recover", {{"username", user}, {"code", code}, {"new_password", pw}}).status;
}
// 200 says that the password was right, not that a session was opened: an account with a second
// factor gets 200 as well and is asked for it in the body.
int sign_in(ServerProcess& s, const std::string& user, const std::string& pw) {
  return s.api("POST", "/auth/login", {{"username", user}, {"password", pw}}).status;
}

}  // namespace

// Help and version exit with 0 and misuse of the flags with 2. The later tests find 1 when a
// well-formed command could not be carried out.
TEST(OperatorCommands, HelpVersionAndMistakes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    // An empty string is found at position 0 of whatever was printed, so "" leaves that stream
    // unchecked.
    const char* out;  // in stdout
    const char* err;  // in stderr
  };
  // The reset-password row names a folder that does not exist and still gets 2, so the missing
  // flag is reported before the missing data.
  const Case cases[] = {
      {"--help", {"--help"}, 0, "reset-password --user NAME", ""},
      {"-h", {"-h"}, 0, "--media-url (env TARNHOLM_MEDIA_URL)", ""},
      {"help after other flags", {"--listen", "127.0.0.1:0", "--help"}, 0, "usage: tarnholm-server", ""},
      {"help of a command", {"backup", "--help"}, 0, "backup --out FOLDER", ""},
      {"--version", {"--version"}, 0, "tarnholm-server " TARNHOLM_TEST_VERSION "\n", ""},
      {"unknown flag", {"--bogus", "1"}, 2, "", "unknown setting --bogus"},
      {"flag without value", {"--data"}, 2, "", "missing value for --data"},
      {"reset without a user", {"reset-password", "--data", "/nonexistent"}, 2, "", "needs --user"},
      {"backup without a folder", {"backup"}, 2, "", "needs --out"},
      {"a command's flag elsewhere", {"--user", "alice"}, 2, "", "unknown setting --user"},
      {"a command that is not one", {"restore"}, 2, "", "unexpected argument: restore"},
  };
  for (const auto& c : cases) {
    auto r = run_binary(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(PasswordReset, OperatorCodeSignsAMemberWithoutTwoFactorBackIn) {
  ServerProcess s;
  auto a = s.signup("alice", "forgotten-pass");
  // A second sign-in gives the account another refresh token, so the checks below cover a session
  // besides the one held in a.
  auto other = s.api("POST", "/auth/login", {{"username", "alice"}, {"password", "forgotten-pass"}}).j();
  WsClient ws(s.port());
  ASSERT_TRUE(ws.auth(a.token));

  auto r = run_command("reset-password", s, {"--user", "ALICE"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string code = r.last_line();
  ASSERT_EQ(code.size(), 23u) << r.out;
  // Kept only as a hash, for a day.
  std::string typed;
  // The same code in lower case without dashes. It serves twice: to search the stored value for
  // the code in plain form, and later as what a member might type.
  for (char ch : code) if (ch != '-') typed += static_cast<char>(std::tolower(ch));
  EXPECT_EQ(db_scalar(s, "SELECT count(*) FROM password_resets WHERE length(code_hash) = 64"), 1);
  EXPECT_EQ(db_scalar(s, "SELECT count(*) FROM password_resets WHERE lower(code_hash) LIKE '%" + typed + "%'"), 0);
  const auto expires = db_scalar(s, "SELECT expires_at FROM password_resets");
  // 24 hours are 86,400,000 ms; two minutes either way allow for the time the command and the
  // queries take.
  EXPECT_NEAR(static_cast<double>(expires - now_ms()), 24.0 * 3600 * 1000, 120.0 * 1000);

  // A wrong code, a name with no account and a password that is too short. None of them may use up
  // the code, because the recovery after them has to succeed.
  EXPECT_EQ(recover(s, "alice", "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE", "brand-new-pass"), 400);
  EXPECT_EQ(recover(s, "bob", code, "brand-new-pass"), 400);
  EXPECT_EQ(recover(s, "alice", code, "short"), 400);
  // Typed by hand: lower case and without dashes.
  EXPECT_EQ(recover(s, "alice", typed, "brand-new-pass"), 204);

  // Every earlier sign-in has ended, the live socket too.
  EXPECT_TRUE(ws.closed());
  EXPECT_EQ(ws.close_code(), 4001);
  EXPECT_EQ(s.api("POST", "/auth/refresh", {{"refresh_token", a.refresh}}).status, 401);
  EXPECT_EQ(s.api("POST", "/auth/refresh", {{"refresh_token", other["refresh_token"]}}).status, 401);
  EXPECT_EQ(s.api("GET", "/auth/me", nullptr, a.token).status, 401);
  EXPECT_EQ(sign_in(s, "alice", "forgotten-pass"), 401);
  EXPECT_EQ(sign_in(s, "alice", "brand-new-pass"), 200);
  // Once only.
  EXPECT_EQ(recover(s, "alice", code, "third-pass-here"), 400);
  EXPECT_EQ(sign_in(s, "alice", "brand-new-pass"), 200);
}

TEST(PasswordReset, ReplacedExpiredAndMisdirectedCodesAreRefused) {
  ServerProcess s;
  s.signup("carol");
  s.signup("dave");
  auto first = run_command("reset-password", s, {"--user", "carol"});
  auto second = run_command("reset-password", s, {"--user", "carol"});
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  EXPECT_NE(first.last_line(), second.last_line());
  // A new code replaces the one before it; a code is good for its own account only.
  EXPECT_EQ(recover(s, "carol", first.last_line(), "brand-new-pass"), 400);
  EXPECT_EQ(recover(s, "dave", second.last_line(), "brand-new-pass"), 400);
  // A day later it is refused, and stays refused.
  db_exec(s, "UPDATE password_resets SET expires_at = " + std::to_string(now_ms() - 1000));
  EXPECT_EQ(recover(s, "carol", second.last_line(), "brand-new-pass"), 400);
  // This is the password signup gave the account, so none of the refused codes changed it.
  EXPECT_EQ(sign_in(s, "carol", "password123"), 200);

  // Names nobody has, and a folder with no server in it, change nothing.
  auto nobody = run_command("reset-password", s, {"--user", "nobody"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("no account named nobody"), std::string::npos) << nobody.err;
  auto empty = temp_dir("empty");
  // run_binary is called directly because run_command takes its data folder from a server process,
  // and this folder has none.
  auto wrong = run_binary({"reset-password", "--data", empty.string(), "--user", "carol"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("no database"), std::string::npos) << wrong.err;
  // A still empty folder shows that the command did not create a database while looking for one.
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  std::filesystem::remove_all(empty);
}

// Recovery is open to anyone without signing in: no malformed, oversized or misdirected body gets
// through, none of them spends the member's code, and the server answers after each.
TEST(PasswordReset, HostileRecoveryBodiesAreRefused) {
  ServerProcess s;
  auto a = s.signup("frank");
  auto r = run_command("reset-password", s, {"--user", "frank"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string code = r.last_line();
  const std::string big(70000, 'A');
  struct Row {
    const char* name;
    nlohmann::json body;
  };
  const Row rows[] = {
      {"empty body", nlohmann::json::object()},
      {"not an object", nlohmann::json::array({"frank", code, "brand-new-pass"})},
      {"code as a number", {{"username", "frank"}, {"code", 12345}, {"new_password", "brand-new-pass"}}},
      {"no username", {{"code", code}, {"new_password", "brand-new-pass"}}},
      {"no new password", {{"username", "frank"}, {"code", code}}},
      {"someone else's name", {{"username", "nobody-here"}, {"code", code}, {"new_password", "brand-new-pass"}}},
      {"oversized code", {{"username", "frank"}, {"code", big}, {"new_password", "brand-new-pass"}}},
      {"oversized password", {{"username", "frank"}, {"code", code}, {"new_password", big}}},
      {"oversized name", {{"username", big}, {"code", code}, {"new_password", "brand-new-pass"}}},
      {"quote in the code", {{"username", "frank"}, {"code", "' OR 1=1 --"}, {"new_password", "brand-new-pass"}}},
  };
  for (const auto& row : rows) {
    const int status = s.api("POST", "/auth/recover", row.body).status;
    EXPECT_TRUE(status == 400 || status == 413) << row.name << ": " << status;
    // A successful recovery ends the account's sessions, so a token that still works shows that
    // the row changed nothing, as well as that the server still answers.
    EXPECT_EQ(s.api("GET", "/auth/me", nullptr, a.token).status, 200) << row.name;
  }
  // Sent after all ten rows, six of which held the genuine code: had one of them spent it, this
  // would be 400.
  EXPECT_EQ(recover(s, "frank", code, "brand-new-pass"), 204);
  EXPECT_EQ(sign_in(s, "frank", "brand-new-pass"), 200);
}

TEST(PasswordReset, TwoFactorAccountsKeepTheirSecondFactorAndRecoveryCodes) {
  ServerProcess s;
  auto a = s.signup("erin");
  std::string secret = s.api("POST", "/auth/2fa/setup", nullptr, a.token).j()["secret"];
  auto en = s.api("POST", "/auth/2fa/enable", {{"code", totp_now(secret)}, {"password", "password123"}}, a.token);
  ASSERT_EQ(en.status, 200) << en.body;
  std::string recovery = en.j()["recovery_codes"][0];

  auto r = run_command("reset-password", s, {"--user", "erin"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The operator's code changes the password without asking for the second factor, so the login
  // below checks that the factor was not switched off.
  EXPECT_EQ(recover(s, "erin", r.last_line(), "brand-new-pass"), 204);
  // The password changed; the second factor is still asked for.
  auto login = s.api("POST", "/auth/login", {{"username", "erin"}, {"password", "brand-new-pass"}});
  ASSERT_EQ(login.status, 200);
  EXPECT_TRUE(login.j()["twofa_required"].get<bool>());
  // The account's own recovery codes still work.
  EXPECT_EQ(recover(s, "erin", recovery, "yet-another-pass"), 204);
  EXPECT_EQ(sign_in(s, "erin", "yet-another-pass"), 200);
}

namespace {

// Gives "ok" for a sound database; otherwise the rows describing the damage are joined and show up
// in the failed comparison. The file is opened read-only, so a missing one is reported instead of
// being created empty.
std::string integrity(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  sqlite3_stmt* st = nullptr;
  std::string out;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::set<std::string> ids_of(const Resp& r) {
  std::set<std::string> out;
  for (const auto& x : r.j()) out.insert(x["id"].get<std::string>());
  return out;
}

}  // namespace

TEST(Backup, CopyOfARunningServerStartsWithEverythingAcknowledgedBeforeIt) {
  // The limits are raised so that 50 writers can keep creating categories and 40 messages can go
  // out in one burst; a writer stops at its first refusal.
  ServerProcess s({"--max-categories", "100000", "--gateway-rate", "5000"});
  const bool on_postgres = !database_args(s.data()).empty();
  auto a = s.signup("alice");
  s.signup("bob");
  std::string server = s.api("POST", "/servers", {{"name", "Keep"}}, a.token).j()["server"]["id"];
  std::string channel = s.api("GET", "/servers/" + server + "/channels", nullptr, a.token).j()[0]["id"];
  const std::string b = "----tarnholmBoundary7";
  // The multipart body is assembled by hand. The line break before the closing boundary belongs to
  // the framing, so the stored file is exactly "kept in the backup", which the copy has to return.
  auto up = http_call(s.port(), "POST", "/api/uploads",
                      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                      "Content-Type: text/plain\r\n\r\nkept in the backup\r\n--" + b + "--\r\n",
                      {{"content-type", "multipart/form-data; boundary=" + b}, {"authorization", "Bearer " + a.token}});
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string upload_url = up.j()["url"];
  std::vector<std::string> messages;
  {
    WsClient ws(s.port());
    ASSERT_TRUE(ws.auth(a.token));
    ws.send({{"op", "subscribe"}, {"channel_id", channel}});
    // All 40 are sent before the first reply is read. Each message frame that comes back carries
    // the id the server gave it, which is looked up in the copy later.
    for (int i = 0; i < 40; ++i) ws.send({{"op", "message"}, {"channel_id", channel}, {"body", "m" + std::to_string(i)}});
    for (int i = 0; i < 40; ++i) {
      auto f = ws.next_op("message");
      ASSERT_TRUE(f);
      messages.push_back((*f)["message"]["id"]);
    }
  }

  // 50 writers keep a write in flight each while the backup runs; what each had acknowledged
  // when the backup began must be in it.
  std::mutex mu;
  std::set<std::string> acked;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 50; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        ++started;
        auto r = s.api("POST", "/servers/" + server + "/categories",
                       {{"name", "w" + std::to_string(w) + "-" + std::to_string(i)}}, a.token);
        if (r.status != 201) return;
        std::lock_guard lock(mu);
        acked.insert(r.j()["id"].get<std::string>());
      }
    });
  }
  while (started < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // With 100 requests begun and at most one open per writer, at least 50 have finished by now. The
  // snapshot is taken before the command starts, because only these are promised: a write
  // acknowledged while the copy runs may or may not be in it.
  std::set<std::string> before;
  {
    std::lock_guard lock(mu);
    before = acked;
  }
  auto out = temp_dir("backup") / "copy";
  auto r = run_command("backup", s, {"--out", out.string()});
  stop = true;
  // The writers are joined before any ASSERT can return, as destroying a std::thread that is still
  // joinable terminates the process. After that acked can be read without the lock.
  for (auto& t : writers) t.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(acked.size(), before.size()) << "the writers did not keep writing during the backup";

  EXPECT_TRUE(std::filesystem::is_regular_file(out / "jwt.key"));
  EXPECT_EQ(std::filesystem::status(out / "jwt.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> restored_args;
  if (on_postgres) {
    // The database itself is pg_dump's to copy; the files start a server on the same database.
    EXPECT_FALSE(std::filesystem::exists(out / "tarnholm.db"));
    EXPECT_NE(r.out.find("pg_dump"), std::string::npos) << r.out;
    restored_args = database_args(s.data());
  } else {
    EXPECT_EQ(integrity(out / "tarnholm.db"), "ok");
  }
  // On PostgreSQL the copy will use the same database, so the first server has to stop before the
  // second starts.
  s.kill(SIGTERM);

  ServerProcess copy(restored_args, out);
  // The session signed before the backup is still good, and the data is all there.
  auto me = copy.api("GET", "/auth/me", nullptr, a.token);
  // The first server issued this token, so accepting it depends on the copy having the same
  // signing key.
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(copy.api("POST", "/auth/refresh", {{"refresh_token", a.refresh}}).status, 200);
  EXPECT_EQ(sign_in(copy, "bob", "password123"), 200);
  auto cats = ids_of(copy.api("GET", "/servers/" + server + "/categories", nullptr, a.token));
  for (const auto& id : before) EXPECT_TRUE(cats.count(id)) << "category " << id << " acknowledged before the backup is missing";
  auto stored = ids_of(copy.api("GET", "/channels/" + channel + "/messages?limit=100", nullptr, a.token));
  for (const auto& id : messages) EXPECT_TRUE(stored.count(id)) << "message " << id << " is missing";
  auto file = http_call(copy.port(), "GET", upload_url, "", {{"authorization", "Bearer " + a.token}});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "kept in the backup");
  copy.kill(SIGTERM);
  // Checked a second time, after a server has opened the copy, worked on it and shut down.
  if (!on_postgres) {
    EXPECT_EQ(integrity(out / "tarnholm.db"), "ok");
  }

  // Never over an existing folder's contents.
  auto again = run_command("backup", s, {"--out", out.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  std::filesystem::remove_all(out.parent_path());
}
