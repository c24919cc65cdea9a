// What a relay counts of its own traffic, for the status that an
// administrator reads of a running service. The data path only adds to
// these (relaxed atomic additions: no lock, no ordering); a reader takes a
// snapshot now and then, so two counters read together may be a moment apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace gavo::proxy {

struct EndpointStats {
  // Connections (UDP: flows) open now; opened in all since the relay started.
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> accepted{0};
  // Connections to the next hop that failed (UDP: flow sockets that could not
  // be opened or connected), and the time of the last one (milliseconds since
  // the Unix epoch, 0 for none).
  std::atomic<uint64_t> dialFailures{0};
  std::atomic<int64_t> lastDialFailureMs{0};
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

  // A dial to the next hop failed now.
  void DialFailed() {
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
};

}  // namespace gavo::proxy
