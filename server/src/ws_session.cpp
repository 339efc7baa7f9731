/*
 * Runs one WebSocket connection for the gateway, from handshake to the final on_close. Incoming
 * text frames are read one at a time and handed to the gateway, while outgoing frames may come
 * from any thread, wait in a queue and are written one by one on the stream's executor. A close
 * lets the running write chain drain before the closing handshake starts. The read chain continues
 * during that handshake, and its eventual error is what reports the end to the gateway.
 */
#include "ws_session.hpp"

#include <boost/beast/websocket.hpp>

#include <deque>
#include <iostream>
#include <mutex>

namespace tarnholm::server {
namespace websocket = beast::websocket;

namespace {

// Pending handlers hold shared pointers to the session, so it lives as long as a read, write,
// timer or close is outstanding.
class WsSession final : public Conn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Gateway& gw, beast::tcp_stream stream, WsLimits limits)
      : gw_(gw), ws_(std::move(stream)), limits_(limits), auth_timer_(ws_.get_executor()) {}

  void start(Request req) {
    ws_.read_message_max(limits_.max_frame_bytes);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(15);
    t.idle_timeout = std::chrono::seconds(limits_.idle_seconds);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "tarnholm-server");
    }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      // After a failed handshake no read starts, so the gateway gets no on_close for this session.
      if (ec) return;
      self->arm_auth_timer();
      self->read();
    });
  }

  // Called from any thread. Only the first frame of a burst schedules a write; the rest just
  // join the queue, which keeps fan-out to many sockets cheap.
  void send(Frame frame) override {
    bool overflow = false;
    {
      std::lock_guard lock(qmu_);
      if (closing_any_) return;
      queued_bytes_ += frame->size();
      // With a limit of 1000 bytes and 900 queued, a frame of 200 makes 1100: it is not queued and
      // the connection is closed.
      if (queued_bytes_ > limits_.max_queued_bytes) {
        overflow = true;
      } else {
        queue_.push_back(std::move(frame));
        if (writing_) return;
        // Set under the same lock as the push, so only one sender starts a write chain; the stream
        // allows one write at a time.
        writing_ = true;
      }
    }
    // close is called after the lock is released: it may run do_close at once on this thread,
    // which locks the same mutex and would deadlock.
    if (overflow) {
      close(1008, "too slow: messages were not read in time");
      return;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }

  void close(int code, const std::string& reason) override {
    asio::dispatch(ws_.get_executor(),
                   [self = shared_from_this(), code, reason] { self->do_close(code, reason); });
  }

 private:
  void arm_auth_timer() {
    auth_timer_.expires_after(std::chrono::seconds(limits_.auth_seconds));
    auth_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancelled timer arrives with an error and does nothing.
      if (!ec && !self->user) self->do_close(4001, "authentication timed out");
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) do_close(1009, "frame too large");
      finish();
      return;
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      // Reading goes on after the close is requested, because finish is reached only through a
      // read error.
      do_close(1003, "frames must be text");
      return read();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!closing_) {
      try {
        gw_.on_frame(shared_from_this(), text);
      } catch (const std::exception& e) {
        std::cerr << "gateway frame failed: " << e.what() << "\n";
        send(std::make_shared<const std::string>(
            R"({"op":"error","error":"the server could not handle that frame"})"));
      }
    }
    read();
  }

  void write_next() {
    Frame frame;
    {
      std::lock_guard lock(qmu_);
      if (queue_.empty() || closing_) {
        writing_ = false;
        queue_.clear();
        queued_bytes_ = 0;
      } else {
        // The frame stays at the head of the queue until it is written, and its bytes count
        // against the limit until then.
        frame = queue_.front();
      }
    }
    if (!frame) {
      if (close_pending_) start_close();
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*frame),
                    [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
                      {
                        std::lock_guard lock(self->qmu_);
                        self->queued_bytes_ -= frame->size();
                        // finish may have emptied the queue while this write was under way, hence
                        // the check.
                        if (!self->queue_.empty()) self->queue_.pop_front();
                        if (ec) {
                          self->queue_.clear();
                          self->queued_bytes_ = 0;
                          self->writing_ = false;
                          // Later sends are now dropped; telling the gateway is left to the read
                          // chain.
                          self->closing_any_ = true;
                          return;
                        }
                      }
                      self->write_next();
                    });
  }

  void do_close(int code, const std::string& reason) {
    // The first close wins; later codes and reasons are ignored.
    if (closing_ || close_pending_) return;
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // Frames already queued (an error text, say) go out before the close.
    close_pending_ = true;
    bool busy;
    {
      std::lock_guard lock(qmu_);
      busy = writing_;
    }
    // If a write chain is running, write_next starts the close once the queue is empty.
    if (!busy) start_close();
  }

  void start_close() {
    if (closing_) return;
    {
      std::lock_guard lock(qmu_);
      closing_ = true;
      closing_any_ = true;
    }
    auth_timer_.cancel();
    ws_.async_close(close_reason_, [self = shared_from_this()](beast::error_code) {});
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(qmu_);
      closing_ = true;
      closing_any_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    auth_timer_.cancel();
    // Called without the lock, since send takes it, and at most once thanks to finished_.
    gw_.on_close(shared_from_this());
  }

  Gateway& gw_;
  websocket::stream<beast::tcp_stream> ws_;

 public:
  std::shared_ptr<void> slot;  // the connection's place under the server's limits

 private:
  WsLimits limits_;
  // Built from the executor of ws_, so it must stay declared after it.
  asio::steady_timer auth_timer_;
  beast::flat_buffer buffer_;
  std::mutex qmu_;  // guards the queue and the flags below it
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  // closing_any_ is what senders on other threads check under the lock. It is also set after a
  // failed write, when closing_ may still be false.
  bool writing_ = false, closing_ = false, closing_any_ = false;
  bool close_pending_ = false, finished_ = false;  // strand only
  websocket::close_reason close_reason_;
};

}  // namespace

// The session must be owned by a shared_ptr before start, which calls shared_from_this. The slot
// is attached first and is let go when the session is destroyed.
void start_gateway_session(Gateway& gateway, beast::tcp_stream stream, Request req,
                           WsLimits limits, std::shared_ptr<void> slot) {
  auto s = std::make_shared<WsSession>(gateway, std::move(stream), limits);
  s->slot = std::move(slot);
  s->start(std::move(req));
}

}  // namespace tarnholm::server
