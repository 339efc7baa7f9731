/*
 * Gives the tests a running server and clients to talk to it. A server runs either inside the test
 * process or as a spawned binary that can be killed and started again on the same data folder;
 * both are reached through one blocking HTTP helper. When the environment names a PostgreSQL
 * cluster, servers started without a database of their own get a fresh one, dropped during
 * cleanup. The WebSocket client reads on a background thread into a queue guarded by a mutex, and
 * the test thread takes frames from it with a timeout.
 */
#include "harness.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

#include "pg_harness.hpp"

#include "crypto.hpp"
#include "storage.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace tarnholm::server::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Opens a new connection for each call and blocks until the whole answer is read. Connection and
// read failures throw, while an HTTP error status comes back as a normal Resp.
Resp http_call(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  // A server may answer (413, say) and stop reading before the whole body is sent; its answer is
  // still there to read.
  beast::error_code write_ec;
  http::write(stream, req, write_ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit to 64 MiB so that large downloads can be read.
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a length but carries no body; without skip the read would wait
  // for bytes that do not come.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser);
  auto res = parser.release();
  Resp out;
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Names are stored in lower case, so tests look them up that way. If a header is repeated, the
    // last value wins.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  // The server may have closed the connection already, so an error from the shutdown is dropped.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// Gives the code for the current 30-second step, moved by offset_steps: -1 is the previous step, 1
// the next. The secret must be upper-case base32 without padding, since other characters are not
// filtered out.
std::string totp_now(const std::string& base32_secret, int offset_steps) {
  // Decode the base32 secret the way an authenticator app would.
  std::string key;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : base32_secret) {
    int v = ch >= 'A' && ch <= 'Z' ? ch - 'A' : ch - '2' + 26;
    // Each character adds 5 bits, and a byte is taken whenever 8 or more are waiting. "GE" is 6
    // and 4, or 00110 00100: the top 8 bits give 0x31, the character "1", and 2 bits stay for the
    // next round. Older bits shift out of acc harmlessly because of the mask.
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return crypto::totp_code(key, static_cast<std::uint64_t>(now_ms() / 1000 / 30 + offset_steps));
}

// The random numbers keep test processes running side by side out of each other's folders. The
// caller removes the folder.
std::filesystem::path temp_dir(const std::string& tag) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("tarnholm-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// An empty result means no cluster is configured, and the callers then leave the server's database
// setting alone. The value is used as a prefix to which "/" and a database name are added.
std::string postgres_cluster() {
  const char* v = std::getenv("TARNHOLM_TEST_POSTGRES");
  return v ? v : "";
}

void postgres_exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot reach " + redacted_database_url(url) + ": " + msg);
  }
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  PQclear(r);
  std::string msg = PQerrorMessage(c);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + msg);
}

// Expects exactly one row and reads its first column as an integer; SQL NULL arrives as empty text
// and reads as 0. A failed connection needs no check of its own: PQexec then gives a null result,
// whose status is an error, and the function throws.
std::int64_t postgres_scalar(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  std::int64_t v = ok ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
  std::string msg = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(sql + ": " + msg);
  return v;
}

std::string create_postgres_database() {
  static std::atomic<int> n{0};
  std::random_device rd;
  // Test processes run side by side on one cluster: the name must not meet another's.
  std::string name = "tarnholm_t" + std::to_string(::getpid()) + "_" + std::to_string(rd()) + "_" +
                     std::to_string(++n);
  // Creating or dropping a database needs a session on another one, here "postgres".
  postgres_exec(postgres_cluster() + "/postgres", "CREATE DATABASE " + name);
  return postgres_cluster() + "/" + name;
}

// Takes the name from the text after the last slash, so the address must end with it. FORCE ends
// sessions that are still open. Failures are swallowed because destructors call this, and an
// exception leaving one would end the test process.
void drop_postgres_database(const std::string& url) {
  auto name = url.substr(url.rfind('/') + 1);
  try {
    postgres_exec(postgres_cluster() + "/postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  } catch (...) {
  }
}

// Returns no arguments when no cluster is configured. Otherwise the first call for a folder
// creates a database and writes down its address, and later calls read it back.
std::vector<std::string> database_args(const std::filesystem::path& data) {
  if (postgres_cluster().empty()) return {};
  // The address is kept in the data folder, so a process started again on it finds its data.
  const auto file = data / "test-database";
  std::string url;
  if (std::ifstream in(file); in) std::getline(in, url);
  if (url.empty()) {
    url = create_postgres_database();
    std::ofstream(file) << url << "\n";
  }
  return {"--database", url};
}

void drop_database_of(const std::filesystem::path& data) {
  std::string url;
  if (std::ifstream in(data / "test-database"); in) std::getline(in, url);
  if (!url.empty()) drop_postgres_database(url);
}

// Overrides the address, port, data folder, thread counts and signup limit of the given config. A
// database address set by the caller is kept and is not dropped at the end, since own_database_
// then stays empty.
TestServer::TestServer(Config cfg) {
  data_ = temp_dir("server");
  // With a cluster named, every server keeps its data in a fresh database of it.
  if (cfg.database_url.empty() && !postgres_cluster().empty()) {
    cfg.database_url = create_postgres_database();
    own_database_ = cfg.database_url;
  }
  cfg.listen_host = "127.0.0.1";
  // Port 0 lets the system choose a free one, so the real port is known only after start().
  cfg.listen_port = 0;
  cfg.data_dir = data_;
  cfg.threads = 2;
  cfg.workers = 4;
  cfg.signups_per_hour = 0;  // fixtures sign up many accounts from one address
  app_ = std::make_unique<App>(cfg);
  app_->start();
  port_ = app_->port();
}

TestServer::~TestServer() {
  // The app must be stopped and destroyed before its database and folder are taken away.
  app_->stop();
  app_.reset();
  if (!own_database_.empty()) drop_postgres_database(own_database_);
  std::error_code ec;
  std::filesystem::remove_all(data_, ec);
}

namespace {
// The in-process server and the spawned binary answer the same HTTP; one client for both.
Resp api_on(std::uint16_t port, const std::string& method, const std::string& path, const json& body,
            const std::string& token) {
  std::map<std::string, std::string> h;
  if (!token.empty()) h["authorization"] = "Bearer " + token;
  std::string text;
  if (!body.is_null()) {
    h["content-type"] = "application/json";
    text = body.dump();
  }
  return http_call(port, method, "/api" + path, text, h);
}

TestServer::Account signup_with(const Resp& r) {
  // Throws with the server's answer, so a broken fixture shows its cause at once instead of
  // failing later on a missing token.
  if (r.status != 200) throw std::runtime_error("register failed: " + r.body);
  auto j = r.j();
  return {j["user"]["id"].get<std::string>(), j["access_token"].get<std::string>(),
          j["refresh_token"].get<std::string>()};
}
}  // namespace

Resp TestServer::api(const std::string& method, const std::string& path, const json& body,
                     const std::string& token) {
  return api_on(port_, method, path, body, token);
}

TestServer::Account TestServer::signup(const std::string& name, const std::string& password) {
  return signup_with(api("POST", "/auth/register", {{"username", name}, {"password", password}}));
}

// Without a folder the process gets a temporary one and owns it. A folder passed in stays the
// caller's and outlives this object, which lets a test start a second process on the same data.
ServerProcess::ServerProcess(std::vector<std::string> extra_args, std::filesystem::path data) {
  own_data_ = data.empty();
  data_ = own_data_ ? temp_dir("process") : data;
  auto log_file = data_ / "server.log";
  std::string bin = TARNHOLM_SERVER_BIN;
  std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--data", data_.string()};
  for (auto& a : extra_args) args.push_back(a);
  // A --database given by the caller wins; otherwise the one remembered in the data folder is
  // used.
  if (std::find(extra_args.begin(), extra_args.end(), "--database") == extra_args.end()) {
    for (auto& a : database_args(data_)) args.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 go to separate files, which log() joins again. Truncating them keeps the
  // port of an earlier run on this folder from being read as the new one.
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (data_ / "server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  const std::string marker = "listening on http://127.0.0.1:";
  // Waits at most 400 rounds of 25 ms, about 10 seconds, and stops early if the child has exited.
  for (int i = 0; i < 400 && !port_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(log_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto at = text.find(marker); at != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + marker.size()));
    }
    if (!alive()) break;
  }
  // The destructor does not run when a constructor throws, so the child has to be ended and
  // collected here.
  if (!port_) {
    auto why = log();
    kill(SIGKILL);
    throw std::runtime_error("the server did not start: " + why);
  }
}

// kill() returns only after the process has ended, so nothing is using the data when it is
// removed. The database goes first because its address is stored in the folder.
ServerProcess::~ServerProcess() {
  kill(SIGTERM);
  if (own_data_) {
    drop_database_of(data_);
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
}

// waitpid returns 0 while the child runs. Any other result clears pid_, because a collected id may
// be given to another process and must not be signalled later.
bool ServerProcess::alive() {
  if (!pid_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = 0;
  return false;
}

// Sends the signal and blocks until the process has ended. The guard makes a second call harmless;
// signalling pid 0 would hit the test's own process group.
void ServerProcess::kill(int signal) {
  if (!pid_) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

std::string ServerProcess::log() const {
  std::string out;
  for (const char* name : {"server.log", "server.err"}) {
    std::ifstream in(data_ / name);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

Resp ServerProcess::api(const std::string& method, const std::string& path, const json& body,
                        const std::string& token) {
  return api_on(port_, method, path, body, token);
}

TestServer::Account ServerProcess::signup(const std::string& name, const std::string& password) {
  return signup_with(api("POST", "/auth/register", {{"username", name}, {"password", password}}));
}

// Once the thread runs, ws and buf are used on it alone, while mu guards frames, is_closed, code
// and reason, which both sides touch.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buf;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool is_closed = false;
  int code = 0;
  std::string reason;

  // Each finished read queues one message and starts the next, so exactly one read is pending at a
  // time. On an error no new read starts, which leaves io without work and lets the thread end.
  void read() {
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu);
      // Any read error counts as closed. If the connection broke without a close frame, the code
      // is 0 and the reason is empty.
      if (ec) {
        is_closed = true;
        code = ws.reason().code;
        reason = std::string(ws.reason().reason.c_str());
        cv.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buf.data()));
      // Without this the next message would be appended to the one just queued.
      buf.consume(buf.size());
      cv.notify_all();
      read();
    });
  }
};

WsClient::WsClient(std::uint16_t port, const std::string& path) : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.handshake("127.0.0.1", path);
  // The first read is started before the thread, since run() returns at once when it has no work.
  impl_->read();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Closing the socket on the io thread makes the pending read fail, so run() returns and the join
// can finish. Only after that may the Impl be freed.
WsClient::~WsClient() {
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  });
  impl_->thread.join();
}

// The stream must not be used from two threads at once, so the write is posted to the io thread.
// Waiting for it keeps text and done alive while the handler refers to them. A write error is not
// passed on to the caller.
void WsClient::send_raw(const std::string& text) {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);
    done.set_value();
  });
  done.get_future().wait();
}

void WsClient::send(const json& frame) { send_raw(frame.dump()); }

// Returns the oldest queued frame, waiting if there is none. Frames that came before a close are
// still handed out; an empty result means a timeout, or a closed connection with nothing left in
// the queue.
std::optional<json> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->is_closed; })) {
    return std::nullopt;
  }
  if (impl_->frames.empty()) return std::nullopt;
  // Parsing does not throw: malformed text gives a discarded json value, not an empty optional.
  auto f = json::parse(impl_->frames.front(), nullptr, false);
  impl_->frames.pop_front();
  return f;
}

// Frames with another op are thrown away, so tests must ask for ops in the order they arrive. The
// timeout covers the whole search: after 300 ms spent on other frames, a limit of 1000 ms leaves
// 700.
std::optional<json> WsClient::next_op(const std::string& op, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next(left);
    if (!f) return std::nullopt;
    if (f->value("op", "") == op) return f;
  }
}

bool WsClient::closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->is_closed; });
}
// Meaningful only once closed() has returned true, as the read handler sets the code and the
// reason together with is_closed.
int WsClient::close_code() const { return impl_->code; }
std::string WsClient::close_reason() const { return impl_->reason; }

// Returns false if no "ready" frame arrives before the timeout or the close. Frames that come
// ahead of it are lost.
bool WsClient::auth(const std::string& token) {
  send({{"op", "auth"}, {"token", token}});
  return next_op("ready").has_value();
}

}  // namespace tarnholm::server::test
