/*
 * Turns the command line into one action: help, version, password reset and backup finish inside
 * the switch with their own exit status, while serve leaves it for the long-running part. There
 * the main thread starts the App and waits for SIGINT or SIGTERM before stopping it. Exit status 2
 * means a bad command line, 1 a failure while serving.
 */
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <iostream>

#include "app.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "operator.hpp"

using namespace tarnholm::server;

int main(int argc, char** argv) {
  Command cmd;
  try {
    cmd = parse_command(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tarnholm-server: " << e.what() << "\n" << usage();
    return 2;
  }
  switch (cmd.kind) {
    case Command::Kind::help: std::cout << usage(); return 0;
    case Command::Kind::version: std::cout << "tarnholm-server " << version() << "\n"; return 0;
    case Command::Kind::reset_password: return run_reset_password(cmd.cfg, cmd.user, std::cout, std::cerr);
    case Command::Kind::backup: return run_backup(cmd.cfg, cmd.out, std::cout, std::cerr);
    case Command::Kind::serve: break;
  }
  const Config& cfg = cmd.cfg;
  try {
    // Writing to a peer that has gone must come back as an error, not as a signal that ends the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: take what the system allows, so the connection limits
    // (not the descriptor limit) decide who is turned away.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1 << 20);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    App app(cfg);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
    app.start();
    std::cout << "Tarnholm server listening on http://" << cfg.listen_host << ":" << app.port()
              << "/" << std::endl;
    int sig = 0;
    // sigwait needs these signals blocked first; otherwise their default action would end the
    // process before stop() and wait() could run.
    sigwait(&set, &sig);
    app.stop();
    app.wait();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tarnholm-server: " << e.what() << "\n";
    return 1;
  }
}
