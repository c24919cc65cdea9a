// What a relay counts of its own traffic, for the status that an
// administrator reads of a running service. The data path only adds to
// these (relaxed atomic additions: no lock, no ordering); a reader takes a
// snapshot now and then, so two counters read together may be a moment apart.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace gavo::proxy {

// A short text that the relay sets now and then (the error of a failure) and
// the status reader copies. Held in place, so that setting it allocates
// nothing; under a lock of its own, which no per-byte path takes. Longer
// texts are cut (the status file's fields are shorter still).
class StatsText {
 public:
  static constexpr size_t kBytes = 256;
  void Set(std::string_view text) {
    std::lock_guard lock(mu_);
    size_ = std::min(text.size(), kBytes);
    std::memcpy(text_, text.data(), size_);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return std::string(text_, size_);
  }

 private:
  mutable std::mutex mu_;
  char text_[kBytes] = {};
  size_t size_ = 0;
};

struct EndpointStats {
  // Connections (UDP: flows) open now; opened in all since the relay started.
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> accepted{0};
  // Connections to the next hop that failed (UDP: flow sockets that could not
  // be opened or connected), and the time of the last one (milliseconds since
  // the Unix epoch, 0 for none).
  std::atomic<uint64_t> dialFailures{0};
  std::atomic<int64_t> lastDialFailureMs{0};
  // The error text of the last one (refused, timed out, which certificate
  // check failed), and how many of the failures came after the TCP
  // connection, in the TLS handshake or its certificate checks.
  StatsText lastDialFailureError;
  std::atomic<uint64_t> tlsHandshakeFailures{0};
  // Payload bytes (route headers not counted) to the next hop and back to
  // the clients.
  std::atomic<uint64_t> bytesToNextHop{0};
  std::atomic<uint64_t> bytesToClients{0};
  // Datagrams dropped: too long, or from a new source beyond the flow bound.
  std::atomic<uint64_t> dropped{0};
  // TLS next hops whose TCP connection ended between records without
  // close-notify, taken for the end of their answer (as many servers end).
  std::atomic<uint64_t> tlsEndsWithoutCloseNotify{0};
  std::atomic<int64_t> tlsCertificateNotAfterMs{0};  // the next hop's leaf, as last seen

  static void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  // n bytes a stream pair wrote in direction d (0 towards the next hop, 1
  // towards the client). Towards the next hop the first header_left bytes
  // are the route header, not payload: they are not counted and use it up.
  void AddWritten(int d, std::size_t n, std::size_t& header_left) {
    if (d == 0 && header_left > 0) {
      const std::size_t header = std::min(n, header_left);
      header_left -= header;
      n -= header;
    }
    if (n > 0) Add(d == 0 ? bytesToNextHop : bytesToClients, n);
  }

  // The relay stopped accepting (the "Stopping proxy" line), for this
  // reason; it listens until then.
  void StoppedAccepting(std::string_view why) {
    stopReason_.Set(why);
    stopped_.store(true, std::memory_order_release);
  }
  bool Listening() const { return !stopped_.load(std::memory_order_acquire); }
  std::string StopReason() const { return stopReason_.Get(); }

  // A dial to the next hop failed now, with this error; in the TLS
  // handshake or its certificate checks when handshake.
  void DialFailed(std::string_view error, bool handshake = false) {
    lastDialFailureError.Set(error);
    if (handshake) Add(tlsHandshakeFailures);
    Add(dialFailures);
    lastDialFailureMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count(),
                            std::memory_order_relaxed);
  }

  // A connection (UDP: flow) opened, and one that ended.
  void Opened() {
    Add(accepted);
    Add(open);
  }
  void Closed() { open.fetch_sub(1, std::memory_order_relaxed); }

  // Counts one connection (UDP: flow) as accepted and open for as long as it
  // lives.
  class Counted {
   public:
    explicit Counted(EndpointStats& stats) : stats_(stats) { stats_.Opened(); }
    ~Counted() { stats_.Closed(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

   private:
    EndpointStats& stats_;
  };

 private:
  std::atomic<bool> stopped_{false};
  StatsText stopReason_;
};

}  // namespace gavo::proxy
