#pragma once
// Many gateway WebSocket clients driven by one thread over epoll, so that a benchmark's own
// clients cost little next to the server they load. Only what the gateway needs is spoken:
// text frames out (masked, as a client must), text, ping and close frames in, no extensions.
// Setup (connect, upgrade, sign in, subscribe) is blocking; the measured part runs with every
// socket non-blocking under one epoll set.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class GatewaySwarm {
 public:
  GatewaySwarm() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), scratch_(256 * 1024) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
  }
  GatewaySwarm(const GatewaySwarm&) = delete;
  GatewaySwarm& operator=(const GatewaySwarm&) = delete;
  ~GatewaySwarm() {
    for (auto& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epoll_);
  }

  std::size_t size() const { return clients_.size(); }

  // A client that the server closed, and why; empty while all are open.
  const std::string& failure() const { return failure_; }

  // Connects and asks for the gateway upgrade without waiting for the answer, so that many
  // clients can be opened in one round trip; finish_upgrade() reads the answer.
  int open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};  // a setup step that hangs this long has failed
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("gateway connect failed: " + std::string(std::strerror(err)));
    }
    clients_.push_back(Client{});
    clients_.back().fd = fd;
    write_all(clients_.back(), "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return static_cast<int>(clients_.size()) - 1;
  }

  void finish_upgrade(int id) {
    auto& c = clients_[id];
    for (;;) {
      std::string_view got(c.in.data() + c.off, c.in.size() - c.off);
      auto end = got.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        fill(c);
        continue;
      }
      std::string head(got.substr(0, end));
      c.off += end + 4;
      if (head.rfind("HTTP/1.1 101", 0) != 0) {
        throw std::runtime_error("gateway upgrade refused: " + head.substr(0, head.find('\r')));
      }
      return;
    }
  }

  // Writes one text frame before the loop runs (blocking).
  void send_now(int id, std::string_view text) {
    std::string frame;
    encode(frame, 0x1, text);
    write_all(clients_[id], frame);
  }

  // Reads until a message holding `needle` arrives; messages before it are dropped.
  void await(int id, std::string_view needle) {
    auto& c = clients_[id];
    bool found = false;
    while (!found) {
      parse(id, [&](int, std::string_view m) { found = found || m.find(needle) != std::string_view::npos; });
      if (!failure_.empty()) throw std::runtime_error(failure_);
      if (!found) fill(c);
    }
  }

  // Every socket becomes non-blocking and joins the epoll set.
  void start_loop() {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      auto& c = clients_[i];
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) throw std::runtime_error("epoll_ctl failed");
    }
  }

  // Queues one text frame; it leaves now if the socket takes it, else when it can.
  void send(int id, std::string_view text) {
    auto& c = clients_[id];
    encode(c.out, 0x1, text);
    flush(id);
  }

  // Waits up to `timeout_ms` for traffic and hands every complete message to on_message(client,
  // text). Returns how many sockets had something.
  template <class F>
  int poll(int timeout_ms, F&& on_message) {
    epoll_event events[1024];
    int n = ::epoll_wait(epoll_, events, 1024, timeout_ms);
    for (int k = 0; k < n; ++k) {
      int id = static_cast<int>(events[k].data.u32);
      auto& c = clients_[id];
      if (events[k].events & EPOLLOUT) flush(id);
      if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      ssize_t got = ::read(c.fd, scratch_.data(), scratch_.size());
      if (got > 0) {
        if (c.in.size() == c.off) {
          // The usual case: nothing left over, so the frames are read where they landed.
          c.in.clear();
          c.off = 0;
          std::size_t used = parse_frames(id, scratch_.data(), static_cast<std::size_t>(got), on_message);
          c.in.insert(c.in.end(), scratch_.data() + used, scratch_.data() + got);
        } else {
          c.in.insert(c.in.end(), scratch_.data(), scratch_.data() + got);
          parse(id, on_message);
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        lost(id, got == 0 ? "the server ended the connection" : std::strerror(errno));
      }
    }
    return std::max(n, 0);
  }

 private:
  struct Client {
    int fd = -1;
    std::vector<char> in;
    std::size_t off = 0;  // bytes of `in` already parsed
    std::string out;      // bytes not yet written
    std::string pieces;   // a fragmented message so far
    bool watching_out = false;
  };

  void write_all(Client& c, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::write(c.fd, data.data() + at, data.size() - at);
      if (n <= 0) throw std::runtime_error("gateway write failed: " + std::string(std::strerror(errno)));
      at += static_cast<std::size_t>(n);
    }
  }

  // Blocking read of whatever is there.
  void fill(Client& c) {
    ssize_t n = ::read(c.fd, scratch_.data(), scratch_.size());
    if (n <= 0) {
      throw std::runtime_error(n == 0 ? "the gateway closed a connection during setup"
                                      : "gateway read failed: " + std::string(std::strerror(errno)));
    }
    c.in.insert(c.in.end(), scratch_.data(), scratch_.data() + n);
  }

  void flush(int id) {
    auto& c = clients_[id];
    while (!c.out.empty()) {
      ssize_t n = ::write(c.fd, c.out.data(), c.out.size());
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      lost(id, std::strerror(errno));
      return;
    }
    bool want = !c.out.empty();
    if (want != c.watching_out) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      ev.data.u32 = static_cast<std::uint32_t>(id);
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      c.watching_out = want;
    }
  }

  void lost(int id, const std::string& why) {
    if (failure_.empty()) failure_ = "gateway client " + std::to_string(id) + ": " + why;
    auto& c = clients_[id];
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  // Client frames are masked with a fresh key, as the protocol asks of clients.
  void encode(std::string& out, std::uint8_t opcode, std::string_view payload) {
    out.push_back(static_cast<char>(0x80 | opcode));
    std::size_t len = payload.size();
    if (len < 126) {
      out.push_back(static_cast<char>(0x80 | len));
    } else if (len < 65536) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(len >> 8));
      out.push_back(static_cast<char>(len & 0xff));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(len) >> s) & 0xff));
    }
    std::uint32_t key = static_cast<std::uint32_t>(rng_());
    char mask[4];
    std::memcpy(mask, &key, 4);
    out.append(mask, 4);
    std::size_t start = out.size();
    out.append(payload.data(), len);
    for (std::size_t i = 0; i < len; ++i) out[start + i] ^= mask[i & 3];
  }

  template <class F>
  void parse(int id, F&& on_message) {
    auto& c = clients_[id];
    c.off += parse_frames(id, c.in.data() + c.off, c.in.size() - c.off, on_message);
    // Keep the unparsed tail at the front.
    if (c.off == c.in.size()) {
      c.in.clear();
      c.off = 0;
    } else if (c.off > 64 * 1024) {
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.off));
      c.off = 0;
    }
  }

  // Handles the complete frames at the front of `data`; returns how many bytes they took.
  template <class F>
  std::size_t parse_frames(int id, const char* data, std::size_t size, F&& on_message) {
    auto& c = clients_[id];
    const auto* base = reinterpret_cast<const unsigned char*>(data);
    std::size_t at = 0;
    while (size - at >= 2) {
      const unsigned char* p = base + at;
      std::size_t avail = size - at;
      std::uint8_t opcode = p[0] & 0x0f;
      bool fin = (p[0] & 0x80) != 0;
      std::uint64_t len = p[1] & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | p[2 + k];
        head = 10;
      }
      if (p[1] & 0x80) head += 4;  // a server never masks; skip the key if one does
      if (avail < head + len) break;
      std::string_view payload(reinterpret_cast<const char*>(p + head), static_cast<std::size_t>(len));
      at += head + len;
      switch (opcode) {
        case 0x0:
        case 0x1:
        case 0x2:
          if (fin && c.pieces.empty()) {
            on_message(id, payload);
          } else {
            c.pieces.append(payload);
            if (fin) {
              on_message(id, std::string_view(c.pieces));
              c.pieces.clear();
            }
          }
          break;
        case 0x8: {
          std::string why = "closed by the server";
          if (payload.size() >= 2) {
            int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            why += " (" + std::to_string(code) + " " + std::string(payload.substr(2)) + ")";
          }
          lost(id, why);
          break;
        }
        case 0x9:
          encode(c.out, 0xA, payload);
          flush(id);
          break;
        default:
          break;
      }
    }
    return at;
  }

  int epoll_;
  std::vector<Client> clients_;
  std::vector<char> scratch_;
  std::string failure_;
  std::minstd_rand rng_{0x5eed};
};

}  // namespace bench
