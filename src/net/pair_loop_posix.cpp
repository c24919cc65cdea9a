#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/op_queue.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/logger.h"
#include "net/addr.h"
#include "net/log_limit.h"
#include "net/pair.h"
#include "net/pair_loop.h"
#include "net/platform.h"
#include "net/runtime.h"

namespace gavo::proxy {

void SetKeepAliveOn(int fd);  // platform_posix.cpp

namespace {

std::error_code Errno(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return asio::error::would_block;
  return {e, asio::error::get_system_category()};
}

// Closes so that the peer sees a reset rather than an orderly end.
void CloseAbortively(int fd) {
  if (fd < 0) return;
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

struct Pair;
struct Accepter;

// The loops of the process, for stops that reach every pair.
struct Loops {
  std::mutex mu;
  std::vector<PairLoop*> all;
};

// How many loops there are, and the pairs they hold together: what a loop
// that accepts weighs its own pairs against.
std::atomic<int> g_loopCount{0};
std::atomic<long> g_loopPairs{0};
std::atomic<long> g_handedOver{0};  // for tests

Loops& AllLoops() {
  static auto* loops = new Loops;  // never destroyed, as the loops
  return *loops;
}

// The loop's thread waits on the loop's epoll descriptor alone, and what the
// context runs (the other relays' sockets, timers, posted work) reaches it
// through the context's own epoll descriptor, registered there. What that
// takes of the context is not public: its epoll descriptor, and in its
// scheduler the queue of ready handlers (with its lock and the event task's
// place in it) and the note that a thread waits for events, which tells a
// post from another thread that it must wake the thread through that
// descriptor rather than leave its work in the queue. They are named here
// through explicit instantiations, which the language exempts from access
// checks: a member that changes its name or type in another asio release
// fails the build, never the run.
template <typename Tag, auto Member>
struct Expose {
  friend auto MemberOf(Tag) { return Member; }
};
struct ReactorFd {};
struct SchedulerMutex {};
struct SchedulerQueue {};
struct SchedulerTask {};
struct SchedulerInterrupted {};
auto MemberOf(ReactorFd);
auto MemberOf(SchedulerMutex);
auto MemberOf(SchedulerQueue);
auto MemberOf(SchedulerTask);
auto MemberOf(SchedulerInterrupted);
template struct Expose<ReactorFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Expose<SchedulerMutex, &asio::detail::scheduler::mutex_>;
template struct Expose<SchedulerQueue, &asio::detail::scheduler::op_queue_>;
template struct Expose<SchedulerTask, &asio::detail::scheduler::task_operation_>;
template struct Expose<SchedulerInterrupted, &asio::detail::scheduler::task_interrupted_>;

// The context's epoll descriptor (made here if the context has none yet).
int ReactorDescriptor(asio::io_context& ctx) {
  return asio::use_service<asio::detail::epoll_reactor>(ctx).*MemberOf(ReactorFd{});
}

}  // namespace

class PairLoop {
 public:
  // Throws std::system_error when the loop cannot be made.
  explicit PairLoop(asio::io_context& ctx)
      : ctx_(ctx),
        scheduler_(asio::use_service<asio::detail::scheduler>(ctx)),
        epfd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
    // Level-triggered: it stays readable until the context has taken its
    // events (data 0: no pair has that address).
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, ReactorDescriptor(ctx), &ev) != 0) {
      const int e = errno;
      ::close(epfd_);
      throw std::system_error(e, std::system_category(), "epoll_ctl");
    }
    process_end_ = SubscribeToProcessEnd([this] {
      ended_.store(true, std::memory_order_release);
      asio::post(ctx_, [this] { EndPairs(nullptr); });
    });
  }

  asio::io_context& Context() { return ctx_; }
  // The thread's loop, until the context stops.
  void Run();
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // On the loop's thread only from here on.
  void Start(NativeSocket client, NativeSocket hop, std::shared_ptr<PlainRelay> relay);
  // Ends relay's pairs (every pair when null) with resets.
  void EndPairs(const PlainRelay* relay);

  // Called by a pair.
  bool Register(int fd, Pair* pair, int leg);
  void Forget(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }
  void Unlink(Pair* pair);
  // A pair that used up its turn with bytes still to move: pumped again
  // after the events that are waiting now.
  void Resume(Pair* pair);

  // The pairs this loop holds now; read by other loops' accepts.
  long Pairs() const { return pairs_.load(std::memory_order_relaxed); }
  // Starts accepting listener's clients, or lets go of the listener.
  void Listen(const std::shared_ptr<LoopListener>& listener);
  void Drop(LoopListener* listener);
  // The accepter's listener has clients waiting: takes at most a turn of them.
  void Accept(Accepter* a);

 private:
  // Waits at most timeout ms and handles one batch of events; true when
  // the context's descriptor was among them.
  bool Poll(int timeout);
  // True when the context has no handler ready. With block, also tells the
  // context that its events now wake the thread (see Run).
  bool ContextQuiet(bool block);
  // Runs at most a batch of the context's ready handlers.
  void RunContext();
  void Bury();
  void ArmSweep();
  void Sweep();
  bool Watch(Accepter* a);
  // Opens the next dial's socket for l's family unless it is open: the
  // error of an open that failed, none otherwise.
  std::error_code OpenSpare(const LoopListener& l);
  void Pause(const std::shared_ptr<Accepter>& a);
  void Short(const std::shared_ptr<Accepter>& a, std::error_code ec);
  void WatchFailed(const std::shared_ptr<Accepter>& a);
  void CountPair(long change);

  asio::io_context& ctx_;
  asio::detail::scheduler& scheduler_;     // ctx_'s
  const int epfd_;                         // lives as long as the process
  asio::steady_timer sweep_{ctx_};         // runs while there are pairs
  bool sweeping_ = false;
  Pair* head_ = nullptr;                   // the live pairs
  std::deque<Pair*> resume_;               // pairs whose turn ran out, in order
  std::vector<Pair*> dead_;                // ended, freed once no event can name them
  std::atomic<bool> ended_{false};         // the process ends: no new pair
  StopSignal::Subscription process_end_;
  std::atomic<long> pairs_{0};             // written on the loop's thread only
  std::vector<std::shared_ptr<Accepter>> accepters_;  // the listeners served here
  // The next dial's socket for each address family (IPv4, IPv6), open while
  // a listener whose next hop has that family is served here.
  int spare_[2] = {-1, -1};
  int spareUsers_[2] = {0, 0};
};

namespace {

// Tags the next hop's leg in an event's data, and a listener's (pairs and
// accepters are aligned far beyond 2).
constexpr uintptr_t kHopTag = 1;
constexpr uintptr_t kListenerTag = 2;

// A direction that has copied this much in reads of at least kBulkRead
// carries bulk: it goes on through a pipe (splice), so that its bytes are not
// copied into the relay and back. Short connections never get there and pay
// nothing for the pipe; a long one that trades small messages never does
// either (a small message costs more through a pipe than copied).
constexpr uint32_t kBulkBytes = 1 << 20;
constexpr std::size_t kBulkRead = 16 * 1024;
// The same size as the copy buffer, so that a direction holds no more while
// its destination is slow.
constexpr std::size_t kPipeSize = kCopyBufferLarge;
// What a direction reads in one turn. A source that never runs dry (a bulk
// transfer that neither end paces) would otherwise keep the loop's thread
// to itself for as long as it lasts: every other pair, listener and flow of
// that thread, and a stop, would wait. Once a direction has read this much
// it yields, and its pair is pumped again after the events waiting then.
constexpr std::size_t kTurnBytes = 2 * kCopyBufferLarge;
// Directions with a pipe now, and how many may have one (kMaxPipedDirections).
std::atomic<int> g_piped{0};
std::atomic<int> g_pipedMost{kMaxPipedDirections};

// A send through a pipe cannot say MSG_NOSIGNAL: the system raises SIGPIPE on
// the sending thread when the destination is broken (a reset after its end),
// and by default that ends the process. A loop's thread keeps the signal
// blocked from its first pipe on, and a send that fails with EPIPE takes it
// back (one raised inside a send that still moved bytes may stay pending,
// which is harmless while it is blocked).
bool BlockBrokenPipeSignal() {
  thread_local bool blocked = false;
  if (!blocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }
  return blocked;
}

void TakeBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) < 0 && errno == EINTR) {
  }
}

// One pair: the accepted client (leg 0) and the connection to the next hop
// (leg 1), with its two directions: 0 from client to next hop, 1 back. Used
// on its loop's thread only.
struct Pair {
  Pair* prev = nullptr;
  Pair* next = nullptr;
  PairLoop* loop = nullptr;
  std::shared_ptr<PlainRelay> relay;
  int fd[2] = {-1, -1};
  bool dialing = true;
  bool dead = false;
  bool resuming = false;   // in the loop's list of pairs to pump again
  bool keepalive = false;  // set on the next hop's leg
  uint8_t hopSends = 0;    // up to 2: the next hop's leg has no delay from the second
  uint8_t sweeps = 0;      // sweeps seen while relaying
  std::size_t headerLeft = 0;  // route header bytes not yet written (not counted)
  // What the last events said of each leg, until a call says otherwise
  // (edge-triggered: readiness is reported once per change).
  bool readable[2] = {false, false};
  bool writable[2] = {false, false};
  bool hangup[2] = {false, false};  // the peer's end or a failure arrived: read to the end
  // The leg failed (a reset, most often). A reset that follows the peer's
  // end reads as that end alone, so the end of a failed leg is a failure.
  bool failed[2] = {false, false};
  // Counts in 32 bits: a direction never holds or moves more than a few
  // copy buffers at once, and an idle pair is all the memory a quiet
  // connection takes.
  struct Direction {
    // Bytes read but not yet taken by the destination, at data + off, and
    // the buffer while the direction keeps busy (dropped when it runs dry).
    std::unique_ptr<char[]> buf;
    uint32_t cap = 0;
    uint32_t off = 0;
    uint32_t len = 0;
    // Bulk: the source's bytes move through this pipe, piped of them in it
    // now. Dropped by a sweep that finds the direction quiet since the last.
    uint32_t piped = 0;
    int pipe[2] = {-1, -1};
    uint32_t copied = 0;    // bytes copied in large reads, up to kBulkBytes
    uint32_t turn = 0;      // bytes read from the source in this turn
    bool ended = false;     // the source's end was passed on
    // The source is known to be at its end: its peer's end had arrived
    // before a read that came short (all before the end is queued by then,
    // and a short read takes all that is queued), so the read that would
    // return 0 is not made.
    bool atEnd = false;
    bool moved = false;     // bytes went through the pipe since the last sweep
    bool no_pipe = false;   // none to be had: copy until a sweep
    // The source has sent urgent data, which the relay does not pass on: a
    // read stops short in front of it, and a splice stops there for good.
    // The direction copies from then on and reads until the source is empty.
    bool urgent = false;
  } dir[2];
  [[no_unique_address]] LiveUnit live;

  void OnEvent(int leg, uint32_t events);
  void Dialled(uint32_t events);
  void DialFailed(std::error_code ec);
  bool SendHeader();
  // Each returns false once the pair has ended.
  bool Pump();
  bool PumpDirection(int d);
  bool Write(int d, const char* data, std::size_t n);
  // Counts n bytes written by direction d, the route header's not.
  void Count(int d, std::size_t n);
  ssize_t Send(int leg, const char* data, std::size_t n);
  bool EndOfStream(int d);
  bool PumpPipe(int d);
  void OpenPipe(int d);
  void ClosePipe(int d);
  bool Fail();  // resets on both legs
  bool HopFailed();  // the same, once the client has what came before
  // A send of direction d failed with err: towards the next hop, a lost
  // connection is the next hop's failure.
  bool SendFailed(int d, int err);
  void Finish(bool abortive);
};

}  // namespace

bool PairLoop::Register(int fd, Pair* pair, int leg) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
  ev.data.u64 = reinterpret_cast<uintptr_t>(pair) | (leg == 1 ? kHopTag : 0);
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void PairLoop::Unlink(Pair* pair) {
  if (pair->prev) pair->prev->next = pair->next;
  if (pair->next) pair->next->prev = pair->prev;
  if (head_ == pair) head_ = pair->next;
  pair->prev = pair->next = nullptr;
  dead_.push_back(pair);
  CountPair(-1);
}

void PairLoop::CountPair(long change) {
  pairs_.store(pairs_.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
  g_loopPairs.fetch_add(change, std::memory_order_relaxed);
}

void PairLoop::Resume(Pair* pair) {
  if (pair->resuming) return;
  pair->resuming = true;
  resume_.push_back(pair);
}

void PairLoop::Bury() {
  if (std::any_of(dead_.begin(), dead_.end(), [](Pair* p) { return p->resuming; })) {
    std::erase_if(resume_, [](Pair* p) { return p->dead; });
  }
  for (Pair* p : dead_) delete p;
  dead_.clear();
}

// Each turn takes one batch of events, then at most a batch of the pairs
// whose turn ran out, then at most a batch of the context's handlers (a
// relay's stop, new pairs, timers, the other relays' tasks): a thread whose
// pairs keep every batch full still runs all of it. The wait blocks only when
// nothing is left to do: no pair to resume, no handler ready.
//
// A post from another thread while the thread waits here must wake it. The
// context wakes a thread that waits for its events through its descriptor
// (which is in this wait), but only when its scheduler has been told that a
// thread waits: its own run says so on the way into its wait, and the end of
// every run of its event task (poll included) takes it back. So before a
// blocking wait ContextQuiet says so, under the scheduler's lock, in the same
// step that finds no handler ready: a post after that step wakes the wait, a
// post before it is seen by it. A timer set from this thread outside the
// context's handlers goes to the context's timer descriptor, which is in the
// context's epoll: it wakes the wait too.
void PairLoop::Run() {
  for (;;) {
    const bool block = resume_.empty();
    const bool quiet = ContextQuiet(block);
    if (Poll(block && quiet ? -1 : 0) || !quiet) RunContext();
    if (ctx_.stopped()) return;
  }
}

bool PairLoop::ContextQuiet(bool block) {
  using Scheduler = asio::detail::scheduler;
  using Lock = asio::detail::conditionally_enabled_mutex::scoped_lock;
  Lock lock(scheduler_.*MemberOf(SchedulerMutex{}));
  // The event task's place in the queue alone: nothing else is ready.
  auto& queue = scheduler_.*MemberOf(SchedulerQueue{});
  Scheduler::operation* task = &(scheduler_.*MemberOf(SchedulerTask{}));
  if (queue.front() != task || asio::detail::op_queue_access::next(task) != nullptr) return false;
  if (block) scheduler_.*MemberOf(SchedulerInterrupted{}) = false;
  return true;
}

void PairLoop::RunContext() {
  constexpr int kBatch = 64;
  for (int i = 0; i < kBatch; ++i) {
    try {
      if (ctx_.poll_one() == 0) return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the thread down with it.
      log::Printf("Relay task failed: %s", e.what());
    }
  }
}

bool PairLoop::Poll(int timeout) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  const int n = epoll_wait(epfd_, events, kBatch, timeout);
  bool context = false;
  for (int i = 0; i < n; ++i) {
    const uintptr_t tagged = static_cast<uintptr_t>(events[i].data.u64);
    if (tagged == 0) {
      context = true;
      continue;
    }
    if (tagged & kListenerTag) {
      // Dropped only by a handler of the context, never inside a batch.
      Accept(reinterpret_cast<Accepter*>(tagged & ~kListenerTag));
      continue;
    }
    Pair* pair = reinterpret_cast<Pair*>(tagged & ~kHopTag);
    // A pair that an earlier event of the batch ended stays allocated
    // until the batch is done.
    if (!pair->dead) pair->OnEvent((tagged & kHopTag) ? 1 : 0, events[i].events);
  }
  // Then one more turn for the pairs whose turn ran out before, at most a
  // batch of them.
  for (std::size_t i = std::min<std::size_t>(resume_.size(), kBatch); i > 0; --i) {
    Pair* pair = resume_.front();
    resume_.pop_front();
    pair->resuming = false;
    if (!pair->dead) pair->Pump();
  }
  Bury();
  return context;
}

void PairLoop::EndPairs(const PlainRelay* relay) {
  for (Pair* p = head_; p;) {
    Pair* next = p->next;
    if (!relay || p->relay.get() == relay) {
      // The client may have sent already: a stop must not look like an
      // answer that ended, so even a pair still dialling ends with resets.
      p->Fail();
    }
    p = next;
  }
  Bury();
}

std::atomic<long long> g_sweep_ms{0};  // for tests; 0: kKeepAliveSweep

void SetPipedDirectionsForTesting(int most) {
  g_pipedMost.store(most > 0 ? most : kMaxPipedDirections, std::memory_order_relaxed);
}

void SetKeepAliveSweepForTesting(std::chrono::milliseconds period) {
  g_sweep_ms.store(period.count(), std::memory_order_relaxed);
}

void PairLoop::ArmSweep() {
  const long long ms = g_sweep_ms.load(std::memory_order_relaxed);
  const auto at = std::chrono::steady_clock::now() +
                  (ms > 0 ? std::chrono::milliseconds(ms)
                          : std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveSweep));
  if (sweeping_ && sweep_.expiry() <= at) return;
  sweeping_ = true;
  // Moving it cancels the wait that was pending: that handler sees the abort.
  sweep_.expires_at(at);
  sweep_.async_wait([this](std::error_code ec) {
    if (!ec) Sweep();
  });
}

void PairLoop::Sweep() {
  sweeping_ = false;
  for (Pair* p = head_; p; p = p->next) {
    // A pipe that carried nothing for a whole period goes; bulk that comes
    // later makes another.
    for (int d = 0; d < 2; ++d) {
      auto& x = p->dir[d];
      if (x.pipe[0] >= 0 && x.piped == 0 && !x.moved) p->ClosePipe(d);
      x.moved = false;
      x.no_pipe = false;
    }
    // Two sweeps seen while relaying: the pair has lived a whole period.
    if (p->dialing || p->keepalive || ++p->sweeps < 2) continue;
    p->keepalive = true;
    SetKeepAliveOn(p->fd[1]);
  }
  if (head_) ArmSweep();
}

// A pair that fails here is freed with the end of the loop's next batch, not
// at once: an accept starts pairs in the middle of a batch, whose later
// events may still name a pair that an earlier one ended.
void PairLoop::Start(NativeSocket client, NativeSocket hop_fd, std::shared_ptr<PlainRelay> relay) {
  ArmSweep();
  auto* pair = new Pair;
  pair->loop = this;
  pair->relay = std::move(relay);
  pair->fd[0] = client;
  pair->fd[1] = hop_fd;
  pair->next = head_;
  if (head_) head_->prev = pair;
  head_ = pair;
  CountPair(1);
  if (ended_.load(std::memory_order_acquire) ||
      pair->relay->stopped.load(std::memory_order_acquire) || !Register(client, pair, 0)) {
    pair->Fail();
    return;
  }
  if (hop_fd < 0) {
    // The accept loop could not open it for a reason other than a shortage;
    // this attempt reports it.
    std::error_code ec;
    hop_fd = OpenHopSocket(*pair->relay, ec);
    if (hop_fd < 0) {
      pair->DialFailed(ec);
      return;
    }
    pair->fd[1] = hop_fd;
  }
  if (!Register(hop_fd, pair, 1)) {
    pair->DialFailed(Errno(errno));
    return;
  }
  // The registration reports the outcome of the connect: writable once
  // connected, an error when it failed.
  const asio::ip::tcp::endpoint& hop = pair->relay->hop;
  if (::connect(hop_fd, hop.data(), static_cast<socklen_t>(hop.size())) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    pair->DialFailed(Errno(errno));
  }
}

namespace {

void Pair::OnEvent(int leg, uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable[leg] = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable[leg] = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangup[leg] = true;
  if (events & EPOLLERR) failed[leg] = true;
  if (events & EPOLLPRI) {
    dir[leg].urgent = true;
    readable[leg] = true;
  }
  if (dialing) {
    if (leg == 1 && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) Dialled(events);
    return;
  }
  // A failure of a leg whose end has been read already (a reset after its
  // half-close, keepalive giving up) would be seen by no later read, and a
  // quiet other peer would wait for good: it ends the pair here.
  if ((events & EPOLLERR) && dir[leg].ended) {
    if (leg == 1) {
      HopFailed();
    } else {
      Fail();
    }
    return;
  }
  Pump();
}

void Pair::Dialled(uint32_t events) {
  std::error_code ec;
  if (events & (EPOLLERR | EPOLLHUP)) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd[1], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    ec = err != 0 ? Errno(err) : std::error_code(asio::error::connection_refused);
  } else {
    // A next-hop port without a listener can be handed to the dial as its
    // own local port: the connect then "succeeds" with itself, and nobody
    // answers there. After a connect the remote end is the hop as dialled,
    // so a local address equal to it says it all; a wildcard hop is reached
    // at the local address the system chose, so there the port says it.
    asio::ip::tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd[1], local.data(), &len) == 0) {
      local.resize(len);
      const asio::ip::tcp::endpoint& hop = relay->hop;
      const bool self = hop.address().is_unspecified() ? local.port() == hop.port()
                                                       : local == hop;
      if (self) ec = asio::error::connection_refused;
    }
  }
  if (ec) {
    DialFailed(ec);
    return;
  }
  dialing = false;
  // Keepalive comes with the sweep if the pair lives that long, no delay
  // with the second write (Send). The client's leg has both from the
  // listener.
  if (!relay->header->empty() && !SendHeader()) return;
  Pump();
}

void Pair::DialFailed(std::error_code ec) {
  const std::string error = ErrorFromCode(ec).Message();
  log::Printf("Can't forward traffic to backend tcp/%s: %s\n", relay->hopName.c_str(),
              error.c_str());
  relay->stats->DialFailed(error);
  Finish(false);
}

// The header leaves as the next hop's first bytes, in one write together with
// what the client has written already (one write less for the usual client
// that speaks first); a client that has written nothing yet does not hold the
// header back.
bool Pair::SendHeader() {
  const std::string& header = *relay->header;
  if (header.size() >= kCopyBufferLarge) {
    // Too long to share a buffer (no route header is): it goes alone.
    headerLeft = header.size();
    return Write(0, header.data(), header.size());
  }
  char* buf = ThreadCopyBuffer();
  const std::size_t room = kCopyBufferLarge - header.size();
  std::size_t n = 0;
  if (readable[0]) {
    ssize_t got;
    do {
      got = ::recv(fd[0], buf + header.size(), room, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      // A full read leaves more behind; a short one emptied the client,
      // and if its end had arrived, the client is at its end.
      if (n < room && !dir[0].urgent) {
        readable[0] = hangup[0];
        dir[0].atEnd = hangup[0];
      }
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable[0] = false;
    } else if (got < 0) {
      // A failure is reported only once (read again, a reset would pass for
      // an orderly end): the pair ends here, as it would in the copy.
      return Fail();
    }
    // got == 0: the client's direction reads the end again and passes it on.
  }
  std::memcpy(buf, header.data(), header.size());
  headerLeft = header.size();
  return Write(0, buf, header.size() + n);
}

bool Pair::Pump() {
  dir[0].turn = dir[1].turn = 0;
  return PumpDirection(0) && PumpDirection(1);
}

// Copies what the source holds while the destination takes it; never reads
// more from a source while its destination has bytes pending (back-pressure).
bool Pair::PumpDirection(int d) {
  const int src = d, dst = 1 - d;
  Direction& x = dir[d];
  for (;;) {
    if (x.len > 0) {
      if (!writable[dst]) return true;
      const ssize_t w = Send(dst, x.buf.get() + x.off, x.len);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          writable[dst] = false;
          return true;
        }
        return SendFailed(d, errno);
      }
      Count(d, static_cast<std::size_t>(w));
      x.off += static_cast<std::size_t>(w);
      x.len -= static_cast<std::size_t>(w);
      if (x.len > 0) {
        // A short write filled the send buffer: its space comes back as an
        // event.
        writable[dst] = false;
        return true;
      }
      x.off = 0;
      if (x.cap != kCopyBufferLarge || x.pipe[0] >= 0) {
        x.buf.reset();
        x.cap = 0;
      }
    }
    if (x.pipe[0] >= 0) return PumpPipe(d);
    if (x.ended || !readable[src]) return true;
    if (x.turn >= kTurnBytes) {
      loop->Resume(this);
      return true;
    }
    if (x.atEnd) return EndOfStream(d);
    // The thread's buffer is used only until this call returns: Write moves
    // what the destination does not take at once.
    char* buf = x.buf ? x.buf.get() : ThreadCopyBuffer();
    const ssize_t r = ::recv(fd[src], buf, kCopyBufferLarge, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable[src] = false;
        // Quiet: the direction holds no buffer.
        x.buf.reset();
        x.cap = 0;
        return true;
      }
      return src == 1 ? HopFailed() : Fail();
    }
    if (r == 0) return EndOfStream(d);
    const std::size_t n = static_cast<std::size_t>(r);
    x.turn += n;
    // A full read leaves more behind; a short one emptied the source, and the
    // next arrival comes as an event, except the end or a failure that came
    // before this read: then the source is at its end (or its failure).
    if (n < kCopyBufferLarge && !x.urgent) {
      readable[src] = hangup[src];
      x.atEnd = hangup[src];
    }
    if (!Write(d, buf, n)) return false;
    if (x.copied < kBulkBytes) {
      if (n >= kBulkRead) x.copied += static_cast<uint32_t>(n);
    } else if (x.pipe[0] < 0 && !x.no_pipe && !x.urgent && !x.atEnd) {
      OpenPipe(d);
    }
  }
}

// Bulk through the direction's pipe, once what the copy left has gone: the
// same steps as the copy, with the pipe for the buffer.
bool Pair::PumpPipe(int d) {
  const int src = d, dst = 1 - d;
  Direction& x = dir[d];
  for (;;) {
    if (x.piped > 0) {
      if (!writable[dst]) return true;
      const ssize_t w = ::splice(x.pipe[0], nullptr, fd[dst], nullptr, x.piped,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          writable[dst] = false;
          return true;
        }
        const int err = errno;
        if (err == EPIPE) TakeBrokenPipeSignal();
        return SendFailed(d, err);
      }
      Count(d, static_cast<std::size_t>(w));
      x.piped -= static_cast<std::size_t>(w);
      if (x.piped > 0) {
        writable[dst] = false;
        return true;
      }
    }
    if (x.urgent) {
      ClosePipe(d);
      return PumpDirection(d);
    }
    if (x.ended || !readable[src]) return true;
    if (x.turn >= kTurnBytes) {
      loop->Resume(this);
      return true;
    }
    // The pipe is empty here: EAGAIN can only mean the source is (urgent
    // data, where a splice stops too, comes with an event of its own).
    const ssize_t r = ::splice(fd[src], nullptr, x.pipe[1], nullptr, kPipeSize,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        readable[src] = false;
        return true;
      }
      return src == 1 ? HopFailed() : Fail();
    }
    if (r == 0) {
      // A splice also reports 0 at an urgent mark when the end waits behind
      // it (its event may not have come yet): only a read tells the two
      // apart. The direction copies from here, which reads past the mark.
      x.urgent = true;
      ClosePipe(d);
      return PumpDirection(d);
    }
    x.piped = static_cast<std::size_t>(r);
    x.turn += x.piped;
    x.moved = true;
  }
}

// A pipe of the full size or none: a smaller one (the system's limit on pipe
// memory per user reached) would move less per call than the copy does.
void Pair::OpenPipe(int d) {
  Direction& x = dir[d];
  if (g_piped.fetch_add(1, std::memory_order_relaxed) >=
      g_pipedMost.load(std::memory_order_relaxed)) {
    g_piped.fetch_sub(1, std::memory_order_relaxed);
    x.no_pipe = true;
    return;
  }
  if (!BlockBrokenPipeSignal() || ::pipe2(x.pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    g_piped.fetch_sub(1, std::memory_order_relaxed);
    x.pipe[0] = x.pipe[1] = -1;
    x.no_pipe = true;
    return;
  }
  const int size = ::fcntl(x.pipe[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  if (size < static_cast<int>(kPipeSize)) {
    ClosePipe(d);
    x.no_pipe = true;
    return;
  }
  // The pipe's sends bypass Send: the next hop's leg gets no delay now.
  if (d == 0 && hopSends < 2) {
    hopSends = 2;
    const int on = 1;
    setsockopt(fd[1], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

void Pair::ClosePipe(int d) {
  Direction& x = dir[d];
  if (x.pipe[0] >= 0) g_piped.fetch_sub(1, std::memory_order_relaxed);
  for (int& p : x.pipe) {
    if (p >= 0) ::close(p);
    p = -1;
  }
  x.piped = 0;
}

// The next hop's leg turns the small-segment delay off before its second
// send, not at the dial: a first send never waits for it (the system holds
// back a short segment only while an earlier short one is unacknowledged),
// and the many connections that send once save the call.
ssize_t Pair::Send(int leg, const char* data, std::size_t n) {
  if (leg == 1 && hopSends < 2 && ++hopSends == 2) {
    const int on = 1;
    setsockopt(fd[1], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  for (;;) {
    const ssize_t w = ::send(fd[leg], data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0 || errno != EINTR) return w;
  }
}

// Writes what the destination takes at once; the rest stays with the
// direction until the destination is writable again.
bool Pair::Write(int d, const char* data, std::size_t n) {
  const int dst = 1 - d;
  Direction& x = dir[d];
  std::size_t written = 0;
  while (writable[dst]) {
    const ssize_t w = Send(dst, data, n);
    if (w >= 0) {
      written = static_cast<std::size_t>(w);
      Count(d, written);
      if (written < n) writable[dst] = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      writable[dst] = false;
      break;
    }
    return SendFailed(d, errno);
  }
  if (written == n) return true;
  const std::size_t rest = n - written;
  if (data == x.buf.get()) {
    x.off = written;
  } else {
    if (!x.buf || x.cap < rest) {
      x.cap = std::max(rest, kCopyBufferLarge);
      x.buf.reset(new char[x.cap]);
    }
    std::memcpy(x.buf.get(), data + written, rest);
    x.off = 0;
  }
  x.len = rest;
  return true;
}

void Pair::Count(int d, std::size_t n) { relay->stats->AddWritten(d, n, headerLeft); }

// The source's orderly end goes on as a half-close; the direction that ends
// the pair leaves the FIN to the close (both sockets have been read to their
// end, so the close sends no reset).
bool Pair::EndOfStream(int d) {
  if (failed[d]) return d == 1 ? HopFailed() : Fail();
  ClosePipe(d);
  dir[d].ended = true;
  dir[d].buf.reset();
  dir[d].cap = 0;
  if (dir[1 - d].ended) {
    Finish(false);
    return false;
  }
  ::shutdown(fd[1 - d], SHUT_WR);
  return true;
}

bool Pair::Fail() {
  Finish(true);
  return false;
}

// How long a client whose next hop failed is given to take the bytes that
// came before the failure, and how often its socket is looked at meanwhile.
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kDrainLook = std::chrono::milliseconds(10);

// A client leg on its way to a reset: the bytes still to send, then until the
// client has acknowledged all its socket holds (or the limit passes). Linger
// 0 is set from the start, so even the process's end resets it.
struct Drain {
  Drain(asio::io_context& ctx, int f, std::string b)
      : timer(ctx), fd(f), bytes(std::move(b)),
        until(std::chrono::steady_clock::now() + kDrainLimit) {}
  asio::steady_timer timer;
  int fd;
  std::string bytes;
  std::size_t off = 0;
  std::chrono::steady_clock::time_point until;
};

void DrainStep(std::shared_ptr<Drain> d) {
  bool gone = false;  // the client failed too: nothing more reaches it
  while (d->off < d->bytes.size()) {
    const ssize_t w = ::send(d->fd, d->bytes.data() + d->off, d->bytes.size() - d->off,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) {
      d->off += static_cast<std::size_t>(w);
    } else if (errno != EINTR) {
      gone = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
  }
  int unacknowledged = 0;
  const bool taken = d->off == d->bytes.size() &&
                     (::ioctl(d->fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0);
  if (gone || taken || std::chrono::steady_clock::now() >= d->until) {
    ::close(d->fd);  // linger 0: a reset
    return;
  }
  d->timer.expires_after(kDrainLook);
  d->timer.async_wait([d](std::error_code) { DrainStep(d); });
}

// The next hop failed (a reset) while its bytes were still on their way to
// the client: straight from the next hop the client would have had them
// before the reset, so it gets them here too (bounded in time), then the
// reset. The next hop's leg and the pair end at once; the client's leg
// leaves the loop.
bool Pair::HopFailed() {
  Direction& x = dir[1];
  std::string rest;
  if (x.len > 0) rest.assign(x.buf.get() + x.off, x.len);
  while (x.piped > 0) {
    char* buf = ThreadCopyBuffer();
    const ssize_t r = ::read(x.pipe[0], buf, std::min<std::size_t>(x.piped, kCopyBufferLarge));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    rest.append(buf, static_cast<std::size_t>(r));
    x.piped -= static_cast<std::size_t>(r);
  }
  // Counted as they are handed on: the drain outlives the pair and its relay.
  Count(1, rest.size());
  const int client = fd[0];
  fd[0] = -1;
  loop->Forget(client);
  const linger l{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Finish(true);
  DrainStep(std::make_shared<Drain>(loop->Context(), client, std::move(rest)));
  return false;
}

// The next hop failed at a send towards it (a reset, most often), and may
// have sent bytes before that the relay has not read yet. The client's bytes
// are dropped, as they can reach no one; the next hop's leg is read on to
// its end, which is then taken as its failure (HopFailed).
bool Pair::SendFailed(int d, int err) {
  const bool lost = err == ECONNRESET || err == EPIPE || err == ETIMEDOUT || err == ECONNABORTED;
  if (d == 1 || !lost) return Fail();
  Direction& x = dir[0];
  ClosePipe(0);
  x.buf.reset();
  x.cap = x.off = x.len = 0;
  x.ended = true;
  x.no_pipe = true;
  failed[1] = hangup[1] = readable[1] = true;
  // Its end was read already: nothing more comes from it.
  if (dir[1].ended) return HopFailed();
  return true;
}

void Pair::Finish(bool abortive) {
  if (dead) return;
  dead = true;
  ClosePipe(0);
  ClosePipe(1);
  for (int& f : fd) {
    if (abortive) {
      CloseAbortively(f);
    } else if (f >= 0) {
      ::close(f);
    }
    f = -1;
  }
  relay->stats->open.fetch_sub(1, std::memory_order_relaxed);
  CountPairEnded();
  loop->Unlink(this);
}

}  // namespace

PairLoop* NewPairLoop(asio::io_context& ctx) {
  auto* loop = new PairLoop(ctx);  // throws before it is listed
  Loops& loops = AllLoops();
  std::lock_guard lock(loops.mu);
  loops.all.push_back(loop);
  g_loopCount.store(static_cast<int>(loops.all.size()), std::memory_order_relaxed);
  return loop;
}

// One plain relay's listener, served by every loop of the process.
class LoopListener : public std::enable_shared_from_this<LoopListener> {
 public:
  LoopListener(int f, std::shared_ptr<PlainRelay> r, std::string name,
               std::function<void(std::error_code)> d)
      : fd(f),
        relay(std::move(r)),
        frontend(std::move(name)),
        family(relay->hop.protocol().family() == AF_INET6 ? 1 : 0),
        done_(std::move(d)) {}
  ~LoopListener() { ::close(fd); }

  // The first call records why (an accept error, or operation_aborted for
  // a stop) and has every loop let go.
  void Stop(std::error_code why);
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // One loop has let go; the last runs done.
  void LetGo();

  const int fd;
  // Dropped once every loop has let go: the relay (its owner) may hold this
  // object until its Close.
  std::shared_ptr<PlainRelay> relay;
  const std::string frontend;
  const int family;  // of the next hop: 0 IPv4, 1 IPv6
  LineLimit shortage{kShortageQuiet, LineLimit::kNever};
  std::atomic<int> holders{0};  // loops that have not let go

 private:
  std::function<void(std::error_code)> done_;
  std::mutex mu_;
  std::error_code why_;  // guarded by mu_
  std::atomic<bool> stopping_{false};
};

namespace {

// One loop's part of a LoopListener. Used on that loop's thread only.
struct Accepter : std::enable_shared_from_this<Accepter> {
  Accepter(asio::io_context& ctx, std::shared_ptr<LoopListener> l)
      : listener(std::move(l)), pause(ctx) {}
  std::shared_ptr<LoopListener> listener;
  asio::steady_timer pause;  // while it waits out a shortage
  bool watched = false;      // registered in the loop's epoll
  bool dropped = false;
  int skipped = 0;           // pending-connection errors in a row
};

// Accepts per turn of a loop: the clients beyond wait for its next turn
// (the listener is level-triggered), behind the loop's other events.
constexpr int kAcceptsPerTurn = 32;
// How many pairs beyond its share of the process's a loop may hold before
// it hands the clients it accepts to other loops.
constexpr long kPairsBeyondShare = 16;

}  // namespace

void LoopListener::Stop(std::error_code why) {
  {
    std::lock_guard lock(mu_);
    if (stopping_.load(std::memory_order_relaxed)) return;
    why_ = why;
    stopping_.store(true, std::memory_order_release);
  }
  auto self = shared_from_this();
  Loops& loops = AllLoops();
  std::lock_guard lock(loops.mu);
  for (PairLoop* loop : loops.all) {
    asio::post(loop->Context(), [loop, self] { loop->Drop(self.get()); });
  }
}

void LoopListener::LetGo() {
  if (holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::error_code why;
  {
    std::lock_guard lock(mu_);
    why = why_;
  }
  relay.reset();
  auto done = std::move(done_);
  if (done) done(why);
}

void PairLoop::Listen(const std::shared_ptr<LoopListener>& listener) {
  // A stop that came first has this loop's Drop queued behind.
  if (listener->Stopping()) return;
  auto a = std::make_shared<Accepter>(ctx_, listener);
  accepters_.push_back(a);
  // The next dial's socket is there before the first client: a failure here
  // is met again, and reported, by the first accept.
  ++spareUsers_[listener->family];
  OpenSpare(*listener);
  if (!Watch(a.get())) WatchFailed(a);
}

std::error_code PairLoop::OpenSpare(const LoopListener& l) {
  std::error_code ec;
  int& spare = spare_[l.family];
  if (spare < 0) spare = OpenHopSocket(*l.relay, ec);
  return ec;
}

bool PairLoop::Watch(Accepter* a) {
  if (a->watched) return true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = reinterpret_cast<uintptr_t>(a) | kListenerTag;
  int rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, a->listener->fd, &ev);
  if (rc != 0 && errno == EINVAL) {
    // A system without exclusive wake-ups: every waiting loop wakes.
    ev.events = EPOLLIN;
    rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, a->listener->fd, &ev);
  }
  a->watched = rc == 0;
  return a->watched;
}

void PairLoop::Drop(LoopListener* listener) {
  for (auto it = accepters_.begin(); it != accepters_.end(); ++it) {
    Accepter* a = it->get();
    if (a->listener.get() != listener) continue;
    if (a->watched) epoll_ctl(epfd_, EPOLL_CTL_DEL, listener->fd, nullptr);
    a->watched = false;
    a->dropped = true;
    a->pause.cancel();
    const int family = listener->family;
    accepters_.erase(it);
    if (--spareUsers_[family] == 0 && spare_[family] >= 0) {
      ::close(spare_[family]);
      spare_[family] = -1;
    }
    break;
  }
  // The caller's reference keeps it alive through its last holder's done.
  listener->LetGo();
}

// Out of descriptors, or too many pending connections failed in a row: the
// loop stops watching the listener for a while (which, level-triggered,
// would report the same clients at once) and other loops take arrivals.
void PairLoop::Pause(const std::shared_ptr<Accepter>& a) {
  if (a->watched) epoll_ctl(epfd_, EPOLL_CTL_DEL, a->listener->fd, nullptr);
  a->watched = false;
  a->pause.expires_after(kAcceptRetryDelay);
  a->pause.async_wait([this, a](std::error_code) {
    if (a->dropped || a->listener->Stopping()) return;
    // The next dial's socket comes first, as at the start, so that a loop
    // that meets no client for a while still has it ready; while there is
    // none to be had the loop waits on.
    if (const std::error_code ec = OpenSpare(*a->listener); ec && IsResourceShortage(ec)) {
      Short(a, ec);
      return;
    }
    if (!Watch(a.get())) WatchFailed(a);
  });
}

// The system could not register the listener (its errno): short of kernel
// memory or of the user's epoll watches, the loop tries again later as for
// a shortage of descriptors; anything else stops the relay.
void PairLoop::WatchFailed(const std::shared_ptr<Accepter>& a) {
  const int err = errno;
  const std::error_code ec = Errno(err);
  if (IsResourceShortage(ec) || err == ENOSPC) {
    Short(a, ec);
  } else {
    a->listener->Stop(ec);
  }
}

// Out of descriptors is a passing state under load; stopping for it would
// end the relay for good. Pending clients wait in the backlog; each retry
// that meets the shortage again belongs to the same episode.
void PairLoop::Short(const std::shared_ptr<Accepter>& a, std::error_code ec) {
  LoopListener& l = *a->listener;
  if (l.shortage.Allow()) {
    log::Printf("Can't accept on tcp/%s, retrying: %s", l.frontend.c_str(),
                ErrorFromCode(ec).Message().c_str());
  }
  Pause(a);
}

void PairLoop::Accept(Accepter* a) {
  LoopListener& l = *a->listener;
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    if (l.Stopping() || !a->watched) return;
    // Any failure but a shortage is the dial's to report, as the pair's.
    std::error_code ec = OpenSpare(l);
    if (ec && !IsResourceShortage(ec)) ec.clear();
    int client = -1;
    if (!ec) {
      do {
        client = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      } while (client < 0 && errno == EINTR);
      if (client < 0) ec = Errno(errno);
    }
    if (ec == asio::error::would_block) return;
    if (ec && IsResourceShortage(ec)) {
      Short(a->shared_from_this(), ec);
      return;
    }
    if (ec && IsPendingConnectionError(ec)) {
      // One client went away (or was refused) before its accept; the others
      // and the listener are fine. Nothing to log: that is ordinary traffic.
      if (++a->skipped >= kSkipsBeforePause) {
        a->skipped = 0;
        Pause(a->shared_from_this());
        return;
      }
      continue;
    }
    if (ec) {
      l.Stop(ec);
      return;
    }
    a->skipped = 0;
    EndpointStats::Add(l.relay->stats->accepted);
    EndpointStats::Add(l.relay->stats->open);
    const int hop = std::exchange(spare_[l.family], -1);
    // Here, unless this loop holds well beyond its share of the pairs.
    const long loops = g_loopCount.load(std::memory_order_relaxed);
    if (loops > 1 && Pairs() * loops >
                         g_loopPairs.load(std::memory_order_relaxed) + kPairsBeyondShare * loops) {
      PairLoop* other = NextPairLoop();
      if (other != this) {
        g_handedOver.fetch_add(1, std::memory_order_relaxed);
        StartPlainPair(other, client, hop, l.relay);
        continue;
      }
    }
    CountPairStarted();
    Start(client, hop, l.relay);
  }
  // The turn is spent: the next dial's socket is there all the same, as the
  // client that took the last one may have been the last to come.
  if (!l.Stopping()) OpenSpare(l);
}

void RunPairLoop(PairLoop* loop) { loop->Run(); }

NativeSocket OpenHopSocket(const PlainRelay& relay, std::error_code& ec) {
  ec.clear();
  const int fd =
      ::socket(relay.hop.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ec = Errno(errno);
  return fd;
}

void CloseHopSocket(NativeSocket hop) {
  if (hop >= 0) ::close(hop);
}

// The check of Pair::Dialled: a connection that met itself has the hop as
// its local address (a wildcard hop: its port).
static bool MetItself(int fd, const asio::ip::tcp::endpoint& hop) {
  asio::ip::tcp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &len) != 0) return false;
  local.resize(len);
  return hop.address().is_unspecified() ? local.port() == hop.port() : local == hop;
}

asio::awaitable<std::error_code> DialLikePair(asio::ip::tcp::socket& socket,
                                              const asio::ip::tcp::endpoint& hop) {
  PlainRelay relay;
  relay.hop = hop;
  std::error_code ec;
  const NativeSocket fd = OpenHopSocket(relay, ec);
  if (fd < 0) co_return ec;
  socket.assign(hop.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  if (::connect(fd, hop.data(), static_cast<socklen_t>(hop.size())) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    co_return Errno(errno);
  }
  // The pair waits for its registration to say writable (or failed).
  std::tie(ec) = co_await socket.async_wait(asio::ip::tcp::socket::wait_write,
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return Errno(err);
  if (MetItself(fd, hop)) co_return asio::error::connection_refused;
  co_return std::error_code();
}

void StartPlainPair(PairLoop* loop, NativeSocket client, NativeSocket hop,
                    std::shared_ptr<PlainRelay> relay) {
  // Counted from here, so that the process's wait for its pairs covers one
  // whose start is still queued; one accepted once the process ends is reset
  // here, as the process may be gone before the loop would come to it.
  CountPairStarted();
  if (loop->Ended()) {
    CloseAbortively(client);
    CloseHopSocket(hop);
    relay->stats->open.fetch_sub(1, std::memory_order_relaxed);
    CountPairEnded();
    return;
  }
  asio::post(loop->Context(), [loop, client, hop, relay = std::move(relay)]() mutable {
    loop->Start(client, hop, std::move(relay));
  });
}

std::shared_ptr<LoopListener> AcceptOnEveryLoop(NativeSocket listener,
                                                std::shared_ptr<PlainRelay> relay,
                                                std::string frontend,
                                                std::function<void(std::error_code)> done) {
  auto l = std::make_shared<LoopListener>(listener, std::move(relay), std::move(frontend),
                                          std::move(done));
  Loops& loops = AllLoops();
  std::lock_guard lock(loops.mu);
  l->holders.store(static_cast<int>(loops.all.size()), std::memory_order_relaxed);
  for (PairLoop* loop : loops.all) {
    asio::post(loop->Context(), [loop, l] { loop->Listen(l); });
  }
  return l;
}

void StopAccepting(const std::shared_ptr<LoopListener>& listener) {
  if (listener) listener->Stop(asio::error::operation_aborted);
}

std::vector<long> PairsPerLoopForTesting() {
  std::vector<long> pairs;
  Loops& loops = AllLoops();
  std::lock_guard lock(loops.mu);
  for (PairLoop* loop : loops.all) pairs.push_back(loop->Pairs());
  return pairs;
}

long PairsHandedOverForTesting() { return g_handedOver.load(std::memory_order_relaxed); }

void EndPlainPairs(const std::shared_ptr<PlainRelay>& relay) {
  relay->stopped.store(true, std::memory_order_release);
  Loops& loops = AllLoops();
  std::lock_guard lock(loops.mu);
  for (PairLoop* loop : loops.all) {
    asio::post(loop->Context(), [loop, relay] { loop->EndPairs(relay.get()); });
  }
}

}  // namespace gavo::proxy
