#pragma once
// The real server binary as a child process on a free loopback port: started with the given
// settings, its output kept in a log file, stopped with SIGTERM when this object goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

class ServerProcess {
 public:
  // Returns once the server listens; throws with the end of its log when it exits or stays silent.
  ServerProcess(const std::string& bin, std::vector<std::string> args, std::filesystem::path log)
      : log_(std::move(log)) {
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + bin);
    const std::string marker = "listening on http://127.0.0.1:";
    for (int i = 0; i < 1200 && !port_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      auto text = log_text();
      if (auto at = text.find(marker); at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + marker.size()));
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        throw std::runtime_error("the server exited at start: " + last_line(text));
      }
    }
    if (!port_) {
      stop();
      throw std::runtime_error("the server did not start within 30 s: " + last_line(log_text()));
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
  }

  // User plus system time of all its threads so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
      auto sp = text.find(' ', at);
      fields.push_back(text.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (fields.size() < 13) return 0;
    // fields[0] is the state (stat field 3); utime and stime are stat fields 14 and 15.
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ::sysconf(_SC_CLK_TCK);
  }

  std::string log_text() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  // The server's own complaint when it made one, else the last thing it said.
  static std::string last_line(std::string text) {
    if (auto at = text.find("tarnholm-server: "); at != std::string::npos) {
      return text.substr(at, text.find('\n', at) - at);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto nl = text.rfind('\n');
    return text.empty() ? "(no output)" : nl == std::string::npos ? text : text.substr(nl + 1);
  }

  void stop() {
    if (!pid_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  std::filesystem::path log_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace bench
