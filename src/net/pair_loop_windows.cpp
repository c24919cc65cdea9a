// The plain TCP pairs of the Windows build. Sockets there complete their
// operations through the completion port, so a pair needs no loop of its own
// (kOwnPairLoop is false): it is one object driven by completion handlers on
// its client's context. A quiet direction waits with a zero-byte receive,
// which holds no buffer; once it completes, the direction reads without
// waiting into the thread's buffer and writes at once. Only what the
// destination does not take moves to a buffer of the direction's own, which
// one overlapped write sends and which goes as soon as the source runs dry.
//
// The accept loop (tcp_proxy.cpp) hands each client over with
// StartAcceptedPair; each context keeps its pairs in an intrusive list, which
// the relay's stop and the process's end walk.
// winsock2.h must come first.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "net/addr.h"
#include "net/pair.h"
#include "net/pair_loop.h"
#include "net/platform.h"
#include "net/runtime.h"

namespace gavo::proxy {

namespace {

using asio::ip::tcp;

struct Pair;

// What a direction moves in one handler at most: a source that always has a
// full buffer for a destination that always takes it would otherwise keep the
// thread in one handler for as long as the transfer lasts, while the other
// pairs and listeners of that thread wait.
constexpr std::size_t kTurnBudget = 2 * kCopyBufferLarge;

// The most bytes a direction has moved in one handler (tests read it).
std::atomic<std::size_t> most_in_one_turn{0};

struct TurnMeter {
  std::size_t moved = 0;
  ~TurnMeter() {
    std::size_t most = most_in_one_turn.load(std::memory_order_relaxed);
    while (moved > most &&
           !most_in_one_turn.compare_exchange_weak(most, moved, std::memory_order_relaxed)) {
    }
  }
};

// The pairs of one context: made on the first pair that context serves and
// kept as long as the context. Its list is used on the context's thread only.
class PairList : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PairList(asio::io_context& ctx);

  asio::io_context& Context() { return ctx_; }
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  void Add(Pair* pair);
  void Remove(Pair* pair);
  // Ends relay's pairs (every pair when null) with resets.
  void EndPairs(const PlainRelay* relay);

 private:
  // The contexts live as long as the process: nothing to shut down.
  void shutdown() override {}

  asio::io_context& ctx_;
  Pair* head_ = nullptr;
  std::atomic<bool> ended_{false};  // the process ends: no new pair
  StopSignal::Subscription process_end_;
};

// The lists of the process, for stops that reach every pair.
struct Lists {
  std::mutex mu;
  std::vector<PairList*> all;
};

Lists& AllLists() {
  static auto* lists = new Lists;  // never destroyed, as the contexts
  return *lists;
}

// One pair: the accepted client (leg 0) and the connection to the next hop
// (leg 1), with its two directions: 0 from client to next hop, 1 back. Used
// on its context's thread only, from Start on. It frees itself once it has
// ended and no completion handler is left that names it.
struct Pair {
  Pair(tcp::socket c, asio::io_context& ctx, std::shared_ptr<PlainRelay> r)
      : relay(std::move(r)), client(std::move(c)), hop(ctx) {}

  Pair* prev = nullptr;
  Pair* next = nullptr;
  PairList* list = nullptr;
  std::shared_ptr<PlainRelay> relay;
  tcp::socket client;
  tcp::socket hop;
  struct Direction {
    // The bytes the destination did not take at once, while their write is
    // pending, and then the buffer reads go to while data keeps coming.
    std::unique_ptr<char[]> held;
    std::size_t cap = 0;
    bool writing = false;  // a write of held is pending: no read meanwhile
    std::size_t inFlight = 0;  // the bytes of that write, counted once it is done
    bool ended = false;    // the source's end was passed on
  } dir[2];
  int pending = 0;  // completion handlers not run yet
  std::size_t headerLeft = 0;  // route header bytes not written yet: not payload
  bool dead = false;
  LiveUnit live;

  tcp::socket& Leg(int leg) { return leg == 0 ? client : hop; }

  void Start();
  void Dialled(std::error_code ec);
  void DialFailed(std::error_code ec);
  bool SendHeader(bool& client_may_hold_more);
  void Wait(int d);
  void Pump(int d, std::error_code wait_ec);
  void PumpLater(int d);
  bool Write(int d, const char* data, std::size_t n);
  void Count(int d, std::size_t n);
  void Written(int d, std::error_code ec);
  void EndOfStream(int d);
  void Fail() { Finish(true); }
  void HopFailed();  // the same, once the client has what came before
  void Finish(bool abortive);
  void FreeIfDone() {
    if (dead && pending == 0) delete this;
  }

  // A completion handler that runs step(ec) while the pair lives. The pair
  // stays allocated until every handler has run: closing its sockets
  // completes what is pending with an abort.
  template <class Step>
  auto Completion(Step step) {
    ++pending;
    return [this, step](std::error_code ec, auto&&...) {
      --pending;
      if (!dead) step(ec);
      FreeIfDone();
    };
  }
};

PairList::PairList(asio::io_context& ctx) : asio::execution_context::service(ctx), ctx_(ctx) {
  {
    Lists& lists = AllLists();
    std::lock_guard lock(lists.mu);
    lists.all.push_back(this);
  }
  process_end_ = SubscribeToProcessEnd([this] {
    ended_.store(true, std::memory_order_release);
    asio::post(ctx_, [this] { EndPairs(nullptr); });
  });
}

void PairList::Add(Pair* pair) {
  pair->list = this;
  pair->next = head_;
  if (head_) head_->prev = pair;
  head_ = pair;
}

void PairList::Remove(Pair* pair) {
  if (pair->prev) pair->prev->next = pair->next;
  if (pair->next) pair->next->prev = pair->prev;
  if (head_ == pair) head_ = pair->next;
  pair->prev = pair->next = nullptr;
}

void PairList::EndPairs(const PlainRelay* relay) {
  for (Pair* p = head_; p;) {
    Pair* next = p->next;
    if (!relay || p->relay.get() == relay) {
      // The client may have sent already: a stop must not look like an
      // answer that ended, so even a pair still dialling ends with resets.
      p->Fail();
      p->FreeIfDone();
    }
    p = next;
  }
}

void Pair::Start() {
  CountPairStarted();
  list->Add(this);
  if (list->Ended() || relay->stopped.load(std::memory_order_acquire)) {
    Fail();
    FreeIfDone();
    return;
  }
  // Non-blocking from the start: the reads and writes without waiting then
  // need no mode switch. The dial has no time-out of its own; a relay that
  // stops closes the socket under it.
  std::error_code ec;
  hop.open(relay->hop.protocol(), ec);
  if (!ec) PrepareDialSocket(hop);
  if (!ec) hop.non_blocking(true, ec);
  if (ec) {
    DialFailed(ec);
  } else {
    hop.async_connect(relay->hop, Completion([this](std::error_code ec) { Dialled(ec); }));
  }
  FreeIfDone();
}

void Pair::Dialled(std::error_code ec) {
  // A next-hop port without a listener can be handed to the dial as its own
  // local port: the connect then "succeeds" with itself. Nobody answers there.
  if (!ec && IsSelfConnection(hop)) ec = asio::error::connection_refused;
  if (ec) {
    DialFailed(ec);
    return;
  }
  // No delay and keepalive (a peer that vanishes without a packet would hold
  // the pair for good) on both legs.
  std::error_code ignored;
  PrepareAcceptedTCP(client);
  hop.set_option(tcp::no_delay(true), ignored);
  SetKeepAlive(hop);
  // The client has usually written already; the next hop has not answered.
  bool client_may_hold_more = true;
  if (!relay->header->empty() && !SendHeader(client_may_hold_more)) return;
  Wait(1);
  if (dir[0].writing) return;  // the header's write goes on with the client's direction
  if (client_may_hold_more) {
    Pump(0, {});
  } else {
    Wait(0);
  }
}

void Pair::DialFailed(std::error_code ec) {
  const std::string error = ErrorFromCode(ec).Message();
  relay->stats->DialFailed(error);
  log::Printf("Can't forward traffic to backend tcp/%s: %s\n", relay->hopName.c_str(),
              error.c_str());
  Finish(false);
}

// The header leaves as the next hop's first bytes, in one write together with
// what the client has written already (one write less for the usual client
// that speaks first); a client that has written nothing yet does not hold the
// header back. False once the pair has ended.
bool Pair::SendHeader(bool& client_may_hold_more) {
  const std::string& header = *relay->header;
  headerLeft = header.size();
  if (header.size() >= kCopyBufferLarge) {
    // Too long to share a buffer (no route header is): it goes alone.
    return Write(0, header.data(), header.size());
  }
  char* buf = ThreadCopyBuffer();
  const std::size_t room = kCopyBufferLarge - header.size();
  std::error_code ec;
  std::size_t n = ReceiveNow(client, buf + header.size(), room, ec);
  if (ec == asio::error::would_block) {
    client_may_hold_more = false;
  } else if (ec == asio::error::eof) {
    // The client's direction reads the end again and passes it on.
    client_may_hold_more = true;
  } else if (ec) {
    // A failure is reported only once (read again, a reset would pass for an
    // orderly end): the pair ends here, as it would in the copy.
    Fail();
    return false;
  } else {
    client_may_hold_more = n == room;
  }
  std::memcpy(buf, header.data(), header.size());
  return Write(0, buf, header.size() + n);
}

// Waits until the source of direction d has something to read (data, its end
// or a failure), holding no buffer.
void Pair::Wait(int d) {
  if (dead) return;
  tcp::socket& src = Leg(d);
  asio::windows::overlapped_ptr op(src.get_executor(), Completion([this, d](std::error_code ec) {
                                     // Closed or cancelled: only the pair's end does that.
                                     if (ec == asio::error::operation_aborted) {
                                       Fail();
                                       return;
                                     }
                                     Pump(d, ec);
                                   }));
  StartZeroByteReceive(src, op);
}

// Copies what the source of direction d holds while the destination takes it
// at once, then waits for more. wait_ec: the system's error when the
// zero-byte receive failed; the read tells it better (a reset as a reset),
// unless it finds nothing or only an end of stream.
void Pair::Pump(int d, std::error_code wait_ec) {
  Direction& x = dir[d];
  tcp::socket& src = Leg(d);
  TurnMeter turn;
  for (;;) {
    // The thread's buffer is used only until this call returns: Write moves
    // what the destination does not take at once.
    char* buf = x.held ? x.held.get() : ThreadCopyBuffer();
    std::error_code ec;
    const std::size_t n = ReceiveNow(src, buf, kCopyBufferLarge, ec);
    if (ec == asio::error::would_block) {
      if (wait_ec) {
        d == 1 ? HopFailed() : Fail();
        return;
      }
      x.held.reset();  // quiet: the direction holds no buffer
      x.cap = 0;
      Wait(d);
      return;
    }
    if (ec == asio::error::eof) {
      // After a failed wait that end is what a broken connection leaves
      // behind (the wait took the reset: a pending receive on a reset
      // connection fails, and a read after it may find only an end), not
      // an orderly end: passed on as one, it would end a cut-off stream
      // cleanly.
      if (wait_ec) {
        d == 1 ? HopFailed() : Fail();
        return;
      }
      EndOfStream(d);
      return;
    }
    if (ec) {
      d == 1 ? HopFailed() : Fail();
      return;
    }
    turn.moved += n;
    if (!Write(d, buf, n) || x.writing) return;
    if (n < kCopyBufferLarge) {
      // A short read emptied the source: the next arrival completes a wait.
      x.held.reset();
      x.cap = 0;
      Wait(d);
      return;
    }
    wait_ec.clear();
    if (turn.moved >= kTurnBudget) {
      PumpLater(d);
      return;
    }
  }
}

// Goes on with direction d after the handlers that are ready on this thread
// now: the post queues behind them on the completion port.
void Pair::PumpLater(int d) {
  auto step = Completion([this, d](std::error_code) { Pump(d, {}); });
  asio::post(client.get_executor(), [step]() mutable { step(std::error_code()); });
}

// Writes what the destination takes at once; the rest moves to the
// direction's buffer and goes out through one overlapped write, after which
// the direction reads on (Written). False once the pair has ended.
bool Pair::Write(int d, const char* data, std::size_t n) {
  tcp::socket& dst = Leg(1 - d);
  Direction& x = dir[d];
  std::error_code ec;
  std::size_t written = SendNow(dst, data, n, ec);
  if (ec == asio::error::would_block) {
    ec.clear();
    written = 0;
  }
  if (ec) {
    Fail();
    return false;
  }
  Count(d, written);
  if (written == n) return true;
  const std::size_t rest = n - written;
  x.inFlight = rest;
  if (data == x.held.get()) {
    data += written;
  } else {
    if (!x.held || x.cap < rest) {
      x.cap = std::max(rest, kCopyBufferLarge);
      x.held.reset(new char[x.cap]);
    }
    std::memcpy(x.held.get(), data + written, rest);
    data = x.held.get();
  }
  x.writing = true;
  asio::async_write(dst, asio::buffer(data, rest),
                    Completion([this, d](std::error_code ec) { Written(d, ec); }));
  return true;
}

// The counters count what the destination has taken, as it is taken: a next
// hop that stops reading is not credited with what the pair still holds.
void Pair::Count(int d, std::size_t n) { relay->stats->AddWritten(d, n, headerLeft); }

void Pair::Written(int d, std::error_code ec) {
  Direction& x = dir[d];
  x.writing = false;
  if (ec) {
    Fail();
    return;
  }
  Count(d, std::exchange(x.inFlight, 0));
  if (x.cap != kCopyBufferLarge) {
    x.held.reset();  // a long header's buffer
    x.cap = 0;
  }
  // The write may have taken a while: more has likely come meanwhile.
  Pump(d, {});
}

// The source's orderly end goes on as a half-close; the direction that ends
// the pair leaves the FIN to the close (both sockets have been read to their
// end, so the close sends no reset).
void Pair::EndOfStream(int d) {
  dir[d].ended = true;
  dir[d].held.reset();
  dir[d].cap = 0;
  if (dir[1 - d].ended) {
    Finish(false);
    return;
  }
  // Only the sending side is shut down: shutting down the source's receiving
  // side would put nothing on the wire.
  std::error_code ignored;
  Leg(1 - d).shutdown(tcp::socket::shutdown_send, ignored);
}

// How long a client whose next hop failed is given to take the bytes that
// came before the failure, and how often its socket is looked at meanwhile.
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kDrainLook = std::chrono::milliseconds(10);

// TCP_INFO_v0 and SIO_TCP_INFO of Windows 10 1703 and later, which the SDK
// declares only for builds that require that version.
struct TcpInfo {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs, MinRttUs, BytesInFlight, Cwnd, SndWnd, RcvWnd, RcvBuf;
  ULONG64 BytesOut, BytesIn;
  ULONG BytesReordered, BytesRetrans, FastRetrans, DupAcksIn, TimeoutEpisodes;
  UCHAR SynRetrans;
};
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);  // SIO_TCP_INFO

// True once the socket holds nothing unacknowledged: nothing in flight while
// the peer's window is open (else what waits would be in flight). False where
// the system cannot say (before Windows 10 1703, Wine): the limit decides.
bool ClientTookAll(tcp::socket& socket) {
  DWORD version = 0, got = 0;
  TcpInfo info{};
  if (WSAIoctl(socket.native_handle(), kSioTcpInfo, &version, sizeof version, &info, sizeof info,
               &got, nullptr, nullptr) != 0) {
    return false;
  }
  return info.BytesInFlight == 0 && info.SndWnd > 0;
}

// A client leg on its way to a reset: until the client has acknowledged what
// its socket holds, or the limit passes. Linger 0 from the start: a drain is
// in no pair list, so a stop does not reach it, and the process's end must
// reset it as well.
struct Drain {
  explicit Drain(tcp::socket s)
      : socket(std::move(s)), timer(socket.get_executor()),
        until(std::chrono::steady_clock::now() + kDrainLimit) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point until;
};

void DrainStep(std::shared_ptr<Drain> d) {
  if (ClientTookAll(d->socket) || std::chrono::steady_clock::now() >= d->until) {
    AbortiveClose(d->socket);
    return;
  }
  d->timer.expires_after(kDrainLook);
  d->timer.async_wait([d](std::error_code) { DrainStep(d); });
}

// The next hop failed (a reset) while its bytes were still on their way to
// the client: straight from the next hop the client would have had them
// before the reset, so it gets them here too (bounded in time), then the
// reset. The direction reads only once its write is done, so what remains is
// in the client's socket. The client's wait, if any, completes when the
// drain closes the socket.
void Pair::HopFailed() {
  auto drain = std::make_shared<Drain>(std::move(client));
  Finish(true);
  DrainStep(std::move(drain));
}

void Pair::Finish(bool abortive) {
  if (dead) return;
  dead = true;
  std::error_code ignored;
  if (abortive) {
    // A stop or a broken leg: neither peer may take the cut-off stream for
    // a complete one.
    AbortiveClose(client);
    AbortiveClose(hop);
  } else {
    client.close(ignored);
    hop.close(ignored);
  }
  relay->stats->Closed();
  CountPairEnded();
  list->Remove(this);
}

}  // namespace

// No loop of its own here, but the context's pair list is made now, before
// the context runs: made later from two threads at once, asio would keep one
// and drop the other, already registered among all lists.
PairLoop* NewPairLoop(asio::io_context& ctx) {
  asio::use_service<PairList>(ctx);
  return nullptr;
}

std::shared_ptr<LoopListener> AcceptOnEveryLoop(NativeSocket listener, std::shared_ptr<PlainRelay>,
                                                std::string,
                                                std::function<void(std::error_code)> done) {
  ::closesocket(listener);
  done(asio::error::operation_not_supported);
  return nullptr;
}

void StopAccepting(const std::shared_ptr<LoopListener>&) {}

NativeSocket OpenHopSocket(const PlainRelay&, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return asio::ip::tcp::socket::native_handle_type(~0ull);
}

void CloseHopSocket(NativeSocket) {}

void StartPlainPair(PairLoop*, NativeSocket, NativeSocket, std::shared_ptr<PlainRelay>) {}

asio::awaitable<std::error_code> DialLikePair(asio::ip::tcp::socket& socket,
                                              const asio::ip::tcp::endpoint& hop) {
  std::error_code ec;
  socket.open(hop.protocol(), ec);
  if (!ec) PrepareDialSocket(socket);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  std::tie(ec) =
      co_await socket.async_connect(hop, asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec && IsSelfConnection(socket)) ec = asio::error::connection_refused;
  co_return ec;
}

void StartAcceptedPair(asio::ip::tcp::socket client, std::shared_ptr<PlainRelay> relay) {
  relay->stats->Opened();
  auto& ctx =
      static_cast<asio::io_context&>(asio::query(client.get_executor(), asio::execution::context));
  auto* pair = new Pair(std::move(client), ctx, std::move(relay));
  pair->list = &asio::use_service<PairList>(ctx);
  asio::post(ctx, [pair] { pair->Start(); });
}

void EndPlainPairs(const std::shared_ptr<PlainRelay>& relay) {
  relay->stopped.store(true, std::memory_order_release);
  Lists& lists = AllLists();
  std::lock_guard lock(lists.mu);
  for (PairList* list : lists.all) {
    asio::post(list->Context(), [list, relay] { list->EndPairs(relay.get()); });
  }
}

std::size_t MostBytesInOneTurnForTesting() {
  return most_in_one_turn.load(std::memory_order_relaxed);
}

void SetKeepAliveSweepForTesting(std::chrono::milliseconds) {}

void SetPipedDirectionsForTesting(int) {}

}  // namespace gavo::proxy
