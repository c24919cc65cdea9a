#include "zum/proxy/pair.h"

#include <chrono>
#include <vector>

#include "base/logger.h"

namespace gavo::proxy {

char* ThreadCopyBuffer() {
  // Every pair on the thread shares this buffer, so its contents must not be relied on across a
  // co_await.
  thread_local std::unique_ptr<char[]> buf(new char[kCopyBufferLarge]);
  return buf.get();
}

void ReportTaskFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::Printf("Relay task failed: %s", e.what());
  } catch (...) {
    log::Printf("Relay task failed");
  }
}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Drops the callback held so far first; otherwise it would stay registered with no owner to
    // remove it.
    Reset();
    signal_ = std::move(other.signal_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void StopSignal::Subscription::Reset() {
  if (auto signal = signal_.lock()) {
    std::lock_guard lock(signal->mu_);
    // Erasing an id that Fire has already taken out does nothing. Reset does not wait for a
    // callback that is running or about to run, so callbacks must not rely on their subscriber
    // still existing.
    signal->callbacks_.erase(id_);
  }
  signal_.reset();
  id_ = 0;
}

StopSignal::Subscription StopSignal::Subscribe(Callback cb) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so a concurrent Fire either finds the callback
    // in the map or has set fired_, and cb then runs below, outside the lock.
    if (!fired_) {
      Subscription sub;
      sub.signal_ = weak_from_this();
      sub.id_ = next_id_++;
      callbacks_.emplace(sub.id_, std::move(cb));
      return sub;
    }
  }
  cb();
  return {};
}

void StopSignal::Fire() {
  std::unordered_map<uint64_t, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // Taken out under the lock but called after its release, so that a callback may use this
    // signal without deadlock.
    callbacks.swap(callbacks_);
  }
  for (auto& [id, cb] : callbacks) cb();
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

PairLife::PairLife(const asio::any_io_executor& strand, const std::shared_ptr<StopSignal>& stop)
    : state_(std::make_shared<State>(strand)) {
  std::weak_ptr<State> weak = state_;
  subscription_ = stop->Subscribe([weak, strand] {
    asio::post(strand, [weak] {
      if (auto state = weak.lock()) {
        state->stopped = true;
        state->wake.cancel();
        if (state->on_stop) state->on_stop();
      }
    });
  });
}

void PairLife::DirectionEnded() {
  // With two directions, the first end takes the count from 2 to 1 and wakes nobody; the second
  // reaches 0 and wakes the waiter.
  if (--running_ == 0) state_->wake.cancel();
}

asio::awaitable<void> PairLife::waitUntil(bool stop_counts) {
  // Everything that changes the condition runs on this strand and cancels the
  // timer afterwards, so no wake-up can slip between the check and the wait.
  while (!Done() && !(stop_counts && state_->stopped)) {
    // The timer never expires by itself; a cancel ends the wait and the loop checks again. With no
    // direction started yet, Done is already true and the wait returns at once.
    state_->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state_->wake.async_wait(kAsTuple);
  }
}

asio::awaitable<void> PairLife::WaitStopOrDone() { return waitUntil(true); }

asio::awaitable<void> PairLife::WaitDone() { return waitUntil(false); }

}  // namespace gavo::proxy
