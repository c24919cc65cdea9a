#include "manager/status_reporter.h"

namespace gavo::manager {

Error StatusReporter::Open(const std::string& path, const std::string& name, size_t endpoints) {
  Result<std::unique_ptr<status::StatusWriter>> writer = status::StatusWriter::Open(path, endpoints);
  if (!writer) return writer.error();
  std::lock_guard lock(mu_);
  writer_ = std::move(*writer);
  snapshot_ = {};
  snapshot_.name = name;
  snapshot_.pid = status::CurrentProcessId();
  snapshot_.startedMs = status::NowMs();
  snapshot_.state = status::State::kStarting;
  publishLocked();
  return {};
}

void StatusReporter::SetState(status::State state) {
  if (state == status::State::kStopped) return Stop();
  std::lock_guard lock(mu_);
  if (!writer_) return;
  snapshot_.state = state;
  publishLocked();
  // Started only now, after start-up has given up the process's privileges,
  // so that this thread holds none either.
  if (state == status::State::kRunning && !ticker_.joinable() && !ending_) {
    ticker_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!wake_.wait_for(lock, kInterval, [this] { return ending_; })) publishLocked();
    });
  }
}

void StatusReporter::Stop() {
  std::thread ticker;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    ticker = std::move(ticker_);
  }
  wake_.notify_all();
  if (ticker.joinable()) ticker.join();
  std::lock_guard lock(mu_);
  if (!writer_ || snapshot_.state == status::State::kStopped) return;
  snapshot_.state = status::State::kStopped;
  publishLocked();
  writer_->Flush();
  writer_->Close();
}

void StatusReporter::publishLocked() {
  snapshot_.heartbeatMs = status::NowMs();
  snapshot_.endpoints.clear();
  for (const zum::StartedEndpoint& e : source_()) {
    const proxy::EndpointStats& c = e.Relay->Stats();
    constexpr auto relaxed = std::memory_order_relaxed;
    snapshot_.endpoints.push_back({
        .endpointNum = e.EndpointNum,
        .type = e.Type,
        .listen = e.Listen,
        .nextHop = e.NextHop,
        .open = c.open.load(relaxed),
        .accepted = c.accepted.load(relaxed),
        .dialFailures = c.dialFailures.load(relaxed),
        .bytesToNextHop = c.bytesToNextHop.load(relaxed),
        .bytesToClients = c.bytesToClients.load(relaxed),
        .dropped = c.dropped.load(relaxed),
        .lastDialFailureMs = c.lastDialFailureMs.load(relaxed),
    });
  }
  writer_->Publish(snapshot_);
}

}  // namespace gavo::manager
