#pragma once
// A real server in-process on port 0, with small HTTP and WebSocket clients to talk to it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "app.hpp"
#include "config.hpp"

namespace tarnholm::server::test {

using json = nlohmann::json;

struct Resp {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  json j() const { return json::parse(body, nullptr, false); }
};

Resp http_call(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body = "", const std::map<std::string, std::string>& headers = {});

std::filesystem::path temp_dir(const std::string& tag);

// The code an authenticator app shows now (plus `offset_steps` of 30 s) for a base32 secret.
std::string totp_now(const std::string& base32_secret, int offset_steps = 0);

class TestServer {
 public:
  explicit TestServer(Config cfg = {});
  ~TestServer();
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data() const { return data_; }

  // REST under /api with an optional bearer token; a json body is sent as JSON.
  Resp api(const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& token = "");

  struct Account {
    std::string id, token, refresh;
  };
  Account signup(const std::string& name, const std::string& password = "password123");

 private:
  std::filesystem::path data_;
  std::unique_ptr<App> app_;
  std::uint16_t port_ = 0;
  std::string own_database_;  // a PostgreSQL database made for this server, dropped with it
};

// The real server binary in a child process on port 0, for faults that would take down the test
// process itself (a crash) and for settings only the command line reaches.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra_args = {},
                         std::filesystem::path data = {});
  ~ServerProcess();
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data() const { return data_; }
  // Still running (not crashed, not exited)?
  bool alive();
  // Exit status after a kill; the child is reaped.
  void kill(int signal);
  std::string log() const;
  pid_t pid() const { return pid_; }

  Resp api(const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& token = "");
  TestServer::Account signup(const std::string& name, const std::string& password = "password123");

 private:
  std::filesystem::path data_;
  bool own_data_ = false;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// A gateway client; frames are collected by a reader thread.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port, const std::string& path = "/gateway");
  ~WsClient();
  void send(const json& frame);
  void send_raw(const std::string& text);
  // The next frame, or nothing after the timeout.
  std::optional<json> next(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The next frame with this op, skipping others.
  std::optional<json> next_op(const std::string& op,
                              std::chrono::milliseconds timeout = std::chrono::seconds(3));
  bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  int close_code() const;
  std::string close_reason() const;
  // auth + wait for ready
  bool auth(const std::string& token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnholm::server::test
