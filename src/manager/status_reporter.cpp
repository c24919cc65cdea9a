#include "manager/status_reporter.h"

namespace gavo::manager {

const char* ProgramVersion() { return GAVO_PROGRAM_VERSION; }

Error StatusReporter::Open(const std::string& path, const std::string& name, size_t endpoints) {
  Result<std::unique_ptr<status::StatusWriter>> writer = status::StatusWriter::Open(path, endpoints);
  if (!writer) return writer.error();
  std::lock_guard lock(mu_);
  writer_ = std::move(*writer);
  snapshot_ = {};
  snapshot_.name = name;
  snapshot_.version = ProgramVersion();
  snapshot_.pid = status::CurrentProcessId();
  snapshot_.startedMs = status::NowMs();
  const status::ProcessIdentity self = status::CurrentProcessIdentity();
  snapshot_.processStart = self.start;
  snapshot_.machine = self.machine;
  snapshot_.state = status::State::kStarting;
  publishLocked();
  // Started before start-up gives up the process's privileges: that drop
  // covers every thread of the process, this one too.
  if (!ticker_.joinable() && !ending_) {
    ticker_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!wake_.wait_for(lock, kInterval, [this] { return ending_; })) publishLocked();
    });
  }
  return {};
}

void StatusReporter::SetExit(uint32_t code, const std::string& error) {
  std::lock_guard lock(mu_);
  snapshot_.exitCode = code;
  snapshot_.lastError = error;
}

void StatusReporter::SetState(status::State state) {
  if (state == status::State::kStopped) return Stop();
  std::lock_guard lock(mu_);
  if (!writer_) return;
  snapshot_.state = state;
  publishLocked();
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
    const bool listening = c.Listening();  // its reason is set before it turns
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
        .tlsEndsWithoutCloseNotify = c.tlsEndsWithoutCloseNotify.load(relaxed),
        .state = listening ? status::EndpointState::kListening : status::EndpointState::kStopped,
        .stopReason = listening ? std::string() : c.StopReason(),
        .lastDialFailureError = c.lastDialFailureError.Get(),
        .tlsHandshakeFailures = c.tlsHandshakeFailures.load(relaxed),
        .tlsCertificateNotAfterMs = c.tlsCertificateNotAfterMs.load(relaxed),
    });
  }
  // A stop leaves nothing open: UDP flows end with the process, after
  // this last write, and must not be counted as open in it.
  if (snapshot_.state == status::State::kStopped) {
    for (status::EndpointRecord& r : snapshot_.endpoints) r.open = 0;
  }
  writer_->Publish(snapshot_);
}

}  // namespace gavo::manager
