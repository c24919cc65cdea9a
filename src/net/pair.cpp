#include "net/pair.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/logger.h"
#include "net/platform.h"

namespace gavo::proxy {

char* ThreadCopyBuffer() {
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
    signal->callbacks_.erase(id_);
  }
  signal_.reset();
  id_ = 0;
}

StopSignal::Subscription StopSignal::Subscribe(Callback cb) {
  {
    std::lock_guard lock(mu_);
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
    callbacks.swap(callbacks_);
  }
  for (auto& [id, cb] : callbacks) cb();
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

namespace {

// The process's end, as one stop signal that every pair also follows, and the
// count of live pairs that EndAllStreamPairs waits on.
struct ProcessPairs {
  std::shared_ptr<StopSignal> end = StopSignal::Make();
  std::mutex mu;
  std::condition_variable none_left;
  std::size_t live = 0;
};

ProcessPairs& Pairs() {
  static ProcessPairs* pairs = new ProcessPairs;  // never destroyed: pairs may outlive main
  return *pairs;
}

}  // namespace

void CountPairStarted() {
  ProcessPairs& pairs = Pairs();
  std::lock_guard lock(pairs.mu);
  ++pairs.live;
}

void CountPairEnded() {
  ProcessPairs& pairs = Pairs();
  std::lock_guard lock(pairs.mu);
  if (--pairs.live == 0) pairs.none_left.notify_all();
}

StopSignal::Subscription SubscribeToProcessEnd(StopSignal::Callback cb) {
  return Pairs().end->Subscribe(std::move(cb));
}

PairLife::PairLife(const asio::any_io_executor& strand, const std::shared_ptr<StopSignal>& stop)
    : state_(std::make_shared<State>(strand)) {
  ProcessPairs& pairs = Pairs();
  CountPairStarted();
  std::weak_ptr<State> weak = state_;
  auto on_stop = [weak, strand] {
    asio::post(strand, [weak] {
      if (auto state = weak.lock(); state && !state->stopped) {
        state->stopped = true;
        state->wake.cancel();
        if (state->on_stop) state->on_stop();
      }
    });
  };
  subscription_ = stop->Subscribe(on_stop);
  process_subscription_ = pairs.end->Subscribe(on_stop);
}

PairLife::~PairLife() {
  subscription_.Reset();
  process_subscription_.Reset();
  CountPairEnded();
}

bool EndAllStreamPairs(std::chrono::milliseconds limit) {
  ProcessPairs& pairs = Pairs();
  pairs.end->Fire();
  std::unique_lock lock(pairs.mu);
  const bool none = pairs.none_left.wait_for(lock, limit, [&] { return pairs.live == 0; });
  lock.unlock();
  // A pair whose thread did not come to it in time: the process's end is
  // near, and must reset it too.
  if (!none) ResetOpenStreams();
  return none;
}

std::size_t LiveStreamPairs() {
  ProcessPairs& pairs = Pairs();
  std::lock_guard lock(pairs.mu);
  return pairs.live;
}

void PairLife::DirectionEnded() {
  if (--running_ == 0) state_->wake.cancel();
}

asio::awaitable<void> PairLife::waitUntil(bool stop_counts) {
  // Everything that changes the condition runs on this strand and cancels the
  // timer afterwards, so no wake-up can slip between the check and the wait.
  while (!Done() && !(stop_counts && state_->stopped)) {
    state_->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state_->wake.async_wait(kAsTuple);
  }
}

asio::awaitable<void> PairLife::WaitStopOrDone() { return waitUntil(true); }

asio::awaitable<void> PairLife::WaitDone() { return waitUntil(false); }

}  // namespace gavo::proxy
