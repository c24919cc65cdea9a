// A queue that holds no items: Send waits until a receiver has taken the
// value. The service host and its dispatcher talk through two of these, so
// every status report has reached the dispatcher before the host goes on.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace gavo::manager {

template <class T>
class Channel {
 public:
  // Waits until a receiver took the value; false when the channel was closed
  // before that.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // Has fill complete each value as a receiver takes it, under the
  // channel's lock (the dispatcher puts the latest status into a request
  // that waited). REQUIRES: called before any Receive.
  void OnTake(std::function<void(T&)> fill) { on_take_ = std::move(fill); }

  // Waits for the next value; nullopt once the channel is closed.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    if (on_take_) on_take_(*slot_);
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  // Waits for the next value and hands it to handle before its sender goes
  // on: what handle does (print a status, report it) is done by then, even
  // if the sender's next step ends the process. False once the channel is
  // closed.
  template <class F>
  bool ReceiveAndHandle(F&& handle) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return false;
    if (on_take_) on_take_(*slot_);
    T value = std::move(*slot_);
    slot_.reset();
    lock.unlock();
    handle(value);
    lock.lock();
    ++taken_;
    cv_.notify_all();
    return true;
  }

  // Wakes every waiter; later sends fail and later receives give nullopt.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::function<void(T&)> on_take_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace gavo::manager
