#pragma once
// Global push-to-talk keys: key names, the two armed slots and their edge-triggered state. The
// platform's key source feeds key transitions in here; everything here is lock-free so it can run
// inside a keyboard callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "key_source_status.hpp"

namespace tarnholm::host {

enum class KeyKind : std::uint8_t { PushToTalk, CommandNet };

// Key names are KeyboardEvent.code names; the result is a Windows virtual-key code, which is the
// common currency of every observer (the X11 one translates keysyms to these codes).
std::optional<std::uint32_t> parse_key_name(std::string_view name);

// Win32 keyboard message -> pressed (true) / released (false); other messages give nothing.
std::optional<bool> classify_key_message(std::uint32_t message);

// What the key path reports to; implemented by the application handle. Must not block.
class KeyEventSink {
 public:
  virtual void emit_key_event(KeyKind kind, bool pressed) noexcept = 0;

 protected:
  ~KeyEventSink() = default;
};

// A slot that takes its first value and drops every later one; readers never lock.
template <typename T>
class WriteOnceSlot {
 public:
  bool set(T* value) noexcept {
    T* expected = nullptr;
    return slot_.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
  }
  T* get() const noexcept { return slot_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> slot_{nullptr};
};

// The global key source (X11 raw key events, the Win32 low-level hook, the desktop's shortcuts
// portal): it hears key transitions without taking the key from the focused program and hands them
// to key_state(), which keeps the armed keys' edges and emits them through the application handle.
// keys/key_source.hpp makes the one that fits the build and the session.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Makes the source observe keys. Installation happens on the user-interface thread: called
  // there it runs at once, from elsewhere it is queued there. A failure is dropped and leaves the
  // source uninstalled, so the next arming tries again.
  virtual void install() noexcept = 0;
  virtual bool installed() const noexcept = 0;
  // A kind now uses this key. Raw-input sources hear every key and need not know; a source that
  // binds keys by name with the desktop binds them again.
  virtual void key_armed(KeyKind, std::uint32_t) noexcept {}
  virtual KeySourceStatus status() const = 0;

  // Called on the user-interface thread whenever status() changes.
  void set_status_listener(std::function<void()> listener) { status_listener_ = std::move(listener); }

 protected:
  void status_changed() const noexcept {
    try {
      if (status_listener_) status_listener_();
    } catch (...) {
      // the page misses one update; the next query still answers
    }
  }

 private:
  std::function<void()> status_listener_;
};

class KeyState {
 public:
  void arm_key(KeyKind kind, std::uint32_t code, KeySource& source) noexcept;
  void disarm_key(KeyKind kind) noexcept;

  // One key transition from the observer. Allocation-free and lock-free; keys matching neither
  // slot cost two atomic loads. Push-to-talk is reported before the command net.
  void on_key(std::uint32_t code, bool pressed, KeyEventSink* sink) noexcept;

  std::uint32_t armed(KeyKind kind) const noexcept {
    return slot(kind).load(std::memory_order_acquire);
  }
  bool down(KeyKind kind) const noexcept {
    return kind == KeyKind::PushToTalk ? ptt_down_.load() : command_down_.load();
  }

 private:
  const std::atomic<std::uint32_t>& slot(KeyKind kind) const noexcept {
    return kind == KeyKind::PushToTalk ? ptt_key_ : command_key_;
  }

  std::atomic<std::uint32_t> ptt_key_{0};
  std::atomic<std::uint32_t> command_key_{0};
  std::atomic<bool> ptt_down_{false};
  std::atomic<bool> command_down_{false};
};

// The process-wide key state and application handle, shared by the observers and the commands.
KeyState& key_state() noexcept;
WriteOnceSlot<KeyEventSink>& app_handle_slot() noexcept;

// Where every key source reports each observed transition (as a virtual-key code): the edges of
// the armed keys go out through the application handle, nothing while it is unset.
void report_key_transition(std::uint32_t code, bool pressed) noexcept;

}  // namespace tarnholm::host
