// gavo_load: a small load driver for the relay stress tests. It plays both
// ends of a relay on loopback: the clients, and an echo next hop (TCP and UDP)
// that drops the route header and sends back everything else. A test drives it
// line by line on standard input and reads one JSON line per command on
// standard output, so that it can sample the service between steps while the
// pairs are held open.
//
// Commands (PORT is the relay's frontend port on 127.0.0.1):
//   open PORT N TIMEOUT_MS        connect N clients; held until close
//   exchange BYTES TIMEOUT_MS     every held client sends BYTES and reads them back
//   close fin|rst TIMEOUT_MS      close every held client, then wait for the hop's
//                                 side of each pair to end
//   wait_closed TIMEOUT_MS        wait until the relay ends every held client
//   hop_close rst                 reset every next-hop connection at once
//   churn PORT SECONDS CONC BYTES connect, echo BYTES, close, CONC at a time
//   udp PORT N BYTES TIMEOUT_MS   N source ports, one datagram each, echoed back
//   udpchurn PORT SECONDS RATE BYTES  RATE fresh source ports a second, one echo each
//   quit
// Every command's answer carries the figures the tests check; data that comes
// back different from what was sent is counted as "bad".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

uint8_t Pattern(uint32_t id, uint64_t k) {
  return static_cast<uint8_t>(id * 131u + k * 7u + (k >> 8));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

struct Handler {
  virtual ~Handler() = default;
  virtual void OnEvent(uint32_t events) = 0;
};

class Loop {
 public:
  Loop() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  void Add(int fd, Handler* h, uint32_t ev) {
    epoll_event e{ev, {.ptr = h}};
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void Mod(int fd, Handler* h, uint32_t ev) {
    epoll_event e{ev, {.ptr = h}};
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
  }
  void Del(int fd) { epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); }
  // Runs until done() holds or the deadline passes; true when done.
  template <class F>
  bool RunUntil(F done, Clock::time_point deadline) {
    epoll_event evs[512];
    while (!done()) {
      auto left = Ms(deadline - Clock::now());
      if (left <= 0) return false;
      int n = epoll_wait(ep_, evs, 512, static_cast<int>(std::min<int64_t>(left, 50)));
      for (int i = 0; i < n; ++i) static_cast<Handler*>(evs[i].data.ptr)->OnEvent(evs[i].events);
      Sweep();
    }
    return true;
  }
  // Handles what is ready now, without waiting.
  void RunOnce() {
    epoll_event evs[512];
    int n = epoll_wait(ep_, evs, 512, 0);
    for (int i = 0; i < n; ++i) static_cast<Handler*>(evs[i].data.ptr)->OnEvent(evs[i].events);
    Sweep();
  }
  int fd() const { return ep_; }
  // Handlers that closed themselves are freed between event batches.
  void Retire(Handler* h) { dead_.emplace_back(h); }
  void Sweep() { dead_.clear(); }

 private:
  int ep_;
  std::vector<std::unique_ptr<Handler>> dead_;
};

Loop loop;
std::size_t header_skip = 0;

// One next-hop connection: skips the header, echoes the rest, ends when the
// relay ends its side.
struct HopConn : Handler {
  int fd;
  std::size_t skip = header_skip;
  std::string out;
  std::size_t out_off = 0;
  bool eof = false;
  static inline std::unordered_map<HopConn*, bool> live;

  explicit HopConn(int f) : fd(f) {
    live[this] = true;
    loop.Add(fd, this, EPOLLIN);
  }
  void Close(bool rst) {
    loop.Del(fd);
    if (rst)
      Reset(fd);
    else
      close(fd);
    live.erase(this);
    loop.Retire(this);
  }
  void OnEvent(uint32_t ev) override {
    if ((ev & EPOLLOUT) && !Flush()) return;
    if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !eof && out.size() - out_off < (1 << 18)) {
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        eof = true;
      } else {
        std::size_t k = std::min<std::size_t>(skip, n);
        skip -= k;
        out.append(buf + k, n - k);
      }
      if (!Flush()) return;
    }
    if (eof && out_off == out.size())
      Close(false);
    else
      Interest();
  }
  bool Flush() {
    while (out_off < out.size()) {
      ssize_t n = write(fd, out.data() + out_off, out.size() - out_off);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        Close(true);
        return false;
      }
      out_off += n;
    }
    if (out_off == out.size()) out.clear(), out_off = 0;
    return true;
  }
  void Interest() {
    uint32_t ev = 0;
    if (!eof && out.size() - out_off < (1 << 18)) ev |= EPOLLIN;
    if (out_off < out.size()) ev |= EPOLLOUT;
    loop.Mod(fd, this, ev);
  }
};

struct HopListener : Handler {
  int fd;
  uint64_t accepted = 0;
  HopListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4096);
    loop.Add(fd, this, EPOLLIN);
  }
  void OnEvent(uint32_t) override {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted;
      new HopConn(c);
    }
  }
};

struct HopUDP : Handler {
  int fd;
  HopUDP() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    auto a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    loop.Add(fd, this, EPOLLIN);
  }
  void OnEvent(uint32_t) override {
    char buf[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      std::size_t k = std::min<std::size_t>(header_skip, n);
      sendto(fd, buf + k, n - k, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A client connection through the relay.
struct Client : Handler {
  enum State { kConnecting, kIdle, kExchanging, kDone, kFailed, kClosed };
  int fd = -1;
  uint32_t id;
  State state = kConnecting;
  uint64_t want = 0, sent = 0, got = 0;
  bool bad = false;
  bool close_after = false;  // churn: close once the echo is complete
  bool peer_ended = false;   // wait_closed: the relay ended this connection
  std::function<void(Client*)> on_finish;

  Client(uint16_t port, uint32_t i) : id(i) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      state = kFailed;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto a = Loopback(port);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r < 0 && errno != EINPROGRESS) {
      close(fd);
      fd = -1;
      state = kFailed;
      return;
    }
    loop.Add(fd, this, EPOLLOUT);
  }
  void Start(uint64_t bytes) {
    want = bytes;
    sent = got = 0;
    state = kExchanging;
    loop.Mod(fd, this, EPOLLIN | (want ? uint32_t{EPOLLOUT} : 0u));
    if (want == 0) Finish(kDone);
  }
  void Finish(State s) {
    state = s;
    if (fd >= 0) loop.Mod(fd, this, s == kFailed ? 0u : uint32_t{EPOLLIN});
    if (on_finish) on_finish(this);
  }
  void Close(bool rst) {
    if (fd < 0) return;
    loop.Del(fd);
    if (rst)
      Reset(fd);
    else
      close(fd);
    fd = -1;
    state = kClosed;
  }
  void OnEvent(uint32_t ev) override {
    if (state == kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        Close(true);
        Finish(kFailed);
        return;
      }
      state = kIdle;
      loop.Mod(fd, this, EPOLLIN);
      if (on_finish) on_finish(this);
      return;
    }
    if (state == kExchanging && (ev & EPOLLOUT)) {
      char buf[65536];
      while (sent < want) {
        std::size_t n = std::min<uint64_t>(sizeof buf, want - sent);
        for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<char>(Pattern(id, sent + k));
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EAGAIN) break;
        if (w <= 0) {
          Finish(kFailed);
          return;
        }
        sent += w;
      }
      loop.Mod(fd, this, EPOLLIN | (sent < want ? uint32_t{EPOLLOUT} : 0u));
    }
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        peer_ended = true;
        loop.Mod(fd, this, 0);
        if (state == kExchanging) Finish(kFailed);
        return;
      }
      if (state != kExchanging) {
        bad = true;  // bytes nobody asked for
        return;
      }
      for (ssize_t k = 0; k < n; ++k)
        if (got + k >= want || static_cast<uint8_t>(buf[k]) != Pattern(id, got + k)) bad = true;
      got += n;
      if (got >= want) Finish(bad ? kFailed : kDone);
    }
  }
};

std::vector<Client*> held;

void Json(const std::map<std::string, int64_t>& fields) {
  std::ostringstream o;
  o << "{";
  bool first = true;
  for (auto& [k, v] : fields) {
    o << (first ? "" : ", ") << '"' << k << "\": " << v;
    first = false;
  }
  o << "}";
  std::cout << o.str() << std::endl;
}

void CmdOpen(uint16_t port, int n, int timeout_ms, HopListener& hop) {
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
  uint64_t hop_before = hop.accepted;
  int connecting = 0, connected = 0, failed = 0, started = 0;
  auto finish = [&](Client* c) {
    --connecting;
    if (c->state == Client::kIdle)
      ++connected;
    else
      ++failed;
    c->on_finish = nullptr;
  };
  // Some hundreds of handshakes in flight at a time: the backlogs stay short.
  while (started < n || connecting > 0) {
    while (started < n && connecting < 256) {
      auto* c = new Client(port, static_cast<uint32_t>(held.size()));
      held.push_back(c);
      ++started;
      if (c->state == Client::kFailed) {
        ++failed;
        continue;
      }
      ++connecting;
      c->on_finish = finish;
    }
    bool more = started < n;
    if (!loop.RunUntil([&] { return more ? connecting < 256 : connecting == 0; }, deadline)) break;
  }
  for (auto* c : held) c->on_finish = nullptr;
  // The relay has dialled the hop for every client it accepted.
  loop.RunUntil([&] { return hop.accepted - hop_before >= static_cast<uint64_t>(connected); },
                deadline);
  Json({{"connected", connected},
        {"failed", failed},
        {"pending", connecting},
        {"hop_accepted", static_cast<int64_t>(hop.accepted - hop_before)},
        {"ms", Ms(Clock::now() - t0)}});
}

void CmdExchange(uint64_t bytes, int timeout_ms) {
  auto t0 = Clock::now();
  int running = 0, ok = 0, failed = 0, bad = 0, skipped = 0;
  for (auto* c : held) {
    if (c->state != Client::kIdle && c->state != Client::kDone) {
      ++skipped;
      continue;
    }
    c->bad = false;
    c->on_finish = [&](Client* c) {
      --running;
      if (c->bad) ++bad;
      if (c->state == Client::kDone)
        ++ok;
      else
        ++failed;
      c->on_finish = nullptr;
    };
    ++running;
    c->Start(bytes);
  }
  loop.RunUntil([&] { return running == 0; }, Clock::now() + std::chrono::milliseconds(timeout_ms));
  for (auto* c : held) c->on_finish = nullptr;
  Json({{"ok", ok},
        {"failed", failed},
        {"bad", bad},
        {"unfinished", running},
        {"skipped", skipped},
        {"ms", Ms(Clock::now() - t0)}});
}

void CmdClose(bool rst, int timeout_ms) {
  auto t0 = Clock::now();
  int closed = 0;
  for (auto* c : held) {
    if (c->fd >= 0) ++closed;
    c->Close(rst);
    delete c;
  }
  held.clear();
  loop.RunUntil([] { return HopConn::live.empty(); },
                Clock::now() + std::chrono::milliseconds(timeout_ms));
  Json({{"closed", closed},
        {"hop_open", static_cast<int64_t>(HopConn::live.size())},
        {"ms", Ms(Clock::now() - t0)}});
}

void CmdWaitClosed(int timeout_ms) {
  auto t0 = Clock::now();
  auto open = [] {
    int n = 0;
    for (auto* c : held) n += c->fd >= 0 && !c->peer_ended;
    return n;
  };
  loop.RunUntil([&] { return open() == 0; }, t0 + std::chrono::milliseconds(timeout_ms));
  Json({{"open", open()}, {"ms", Ms(Clock::now() - t0)}});
}

void CmdHopClose() {
  std::vector<HopConn*> all;
  for (auto& [h, _] : HopConn::live) all.push_back(h);
  for (auto* h : all) h->Close(true);
  loop.Sweep();
  Json({{"reset", static_cast<int64_t>(all.size())}});
}

void CmdChurn(uint16_t port, int seconds, int conc, uint64_t bytes) {
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::seconds(seconds);
  int64_t done = 0, failed = 0, bad = 0, running = 0;
  uint32_t next_id = 0;
  std::vector<Client*> finished;
  std::function<void(Client*)> on;
  on = [&](Client* c) {
    if (c->state == Client::kIdle) {
      c->Start(bytes);
      return;
    }
    if (c->bad) ++bad;
    if (c->state == Client::kDone)
      ++done;
    else
      ++failed;
    finished.push_back(c);
  };
  std::vector<Client*> all;  // every client of this run, freed at its end
  auto start_one = [&] {
    auto* c = new Client(port, next_id++);
    all.push_back(c);
    ++running;
    if (c->state == Client::kFailed) {
      ++failed;
      finished.push_back(c);
      return;
    }
    c->on_finish = on;
  };
  while (Clock::now() < end || running > 0) {
    while (Clock::now() < end && running < conc) start_one();
    auto grace = end + std::chrono::seconds(10);
    loop.RunUntil([&] { return !finished.empty(); }, Clock::now() < end ? end : grace);
    if (finished.empty() && Clock::now() >= grace) break;  // a stuck tail: counted below
    for (auto* c : finished) {
      c->Close(false);
      c->on_finish = nullptr;
      --running;
    }
    finished.clear();
    if (all.size() > 4096) {
      std::erase_if(all, [](Client* c) {
        if (c->fd >= 0) return false;
        delete c;
        return true;
      });
    }
  }
  for (auto* c : all) {  // a stuck tail, if any, ends here
    c->Close(true);
    delete c;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Json({{"done", done},
        {"failed", failed},
        {"bad", bad},
        {"stuck", running},
        {"per_second", static_cast<int64_t>(done / secs)},
        {"ms", Ms(Clock::now() - t0)}});
}

// A UDP source: one socket of its own, one datagram, its echo awaited.
struct Source : Handler {
  int fd;
  uint32_t id;
  std::string payload;
  uint16_t port;
  bool ok = false, bad = false;
  Clock::time_point last_send;
  Source(uint16_t p, uint32_t i, std::size_t bytes) : id(i), port(p) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    payload.resize(bytes);
    for (std::size_t k = 0; k < bytes; ++k) payload[k] = static_cast<char>(Pattern(id, k));
    if (fd >= 0) loop.Add(fd, this, EPOLLIN);
    Send();
  }
  ~Source() override {
    if (fd >= 0) {
      loop.Del(fd);
      close(fd);
    }
  }
  void Send() {
    last_send = Clock::now();
    if (fd < 0) return;
    auto a = Loopback(port);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void OnEvent(uint32_t) override {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return;
    if (std::string(buf, n) != payload)
      bad = true;
    else
      ok = true;
  }
};

void CmdUDP(uint16_t port, int n, std::size_t bytes, int timeout_ms) {
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
  std::vector<std::unique_ptr<Source>> srcs;
  // A bounded window of unanswered sources keeps the relay's receive buffer
  // from overflowing; a lost datagram is sent again from the same port, so
  // it meets the same flow.
  int64_t bad = 0, socket_failures = 0;
  std::size_t first_open = 0;
  while (Clock::now() < deadline) {
    std::size_t outstanding = 0;
    for (std::size_t i = first_open; i < srcs.size(); ++i) {
      auto& s = srcs[i];
      if (s->ok || s->fd < 0) continue;
      ++outstanding;
      if (Clock::now() - s->last_send > std::chrono::milliseconds(300)) s->Send();
    }
    while (first_open < srcs.size() && (srcs[first_open]->ok || srcs[first_open]->fd < 0))
      ++first_open;
    while (srcs.size() < static_cast<std::size_t>(n) && outstanding < 128) {
      srcs.push_back(std::make_unique<Source>(port, static_cast<uint32_t>(srcs.size()), bytes));
      if (srcs.back()->fd < 0)
        ++socket_failures;
      else
        ++outstanding;
    }
    if (srcs.size() == static_cast<std::size_t>(n) && outstanding == 0) break;
    loop.RunUntil([] { return false; },
                  std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
  }
  int64_t ok = 0;
  for (auto& s : srcs) {
    ok += s->ok;
    bad += s->bad;
  }
  Json({{"ok", ok},
        {"lost", static_cast<int64_t>(srcs.size()) - ok - socket_failures},
        {"bad", bad},
        {"socket_failures", socket_failures},
        {"ms", Ms(Clock::now() - t0)}});
}

// New source ports at a steady rate, each sending one datagram and awaiting
// its echo for up to a second. Every source opens a flow in the relay, which
// then lives until its idle time-out: the rate sets how many flows live.
void CmdUDPChurn(uint16_t port, int seconds, int rate, std::size_t bytes) {
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::seconds(seconds);
  std::vector<std::unique_ptr<Source>> live;
  int64_t ok = 0, lost = 0, bad = 0, started = 0;
  while (Clock::now() < end) {
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    while (started < static_cast<int64_t>(elapsed * rate)) {
      live.push_back(std::make_unique<Source>(port, static_cast<uint32_t>(started++), bytes));
    }
    loop.RunUntil([] { return false; }, std::min(end, Clock::now() + std::chrono::milliseconds(5)));
    std::vector<std::unique_ptr<Source>> keep;
    for (auto& s : live) {
      if (s->ok || s->bad) {
        ok += s->ok;
        bad += s->bad;
      } else if (Clock::now() - s->last_send > std::chrono::seconds(1)) {
        ++lost;
      } else {
        keep.push_back(std::move(s));
      }
    }
    live = std::move(keep);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Json({{"ok", ok},
        {"lost", lost},
        {"bad", bad},
        {"per_second", static_cast<int64_t>(ok / secs)},
        {"ms", Ms(Clock::now() - t0)}});
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--header-skip") header_skip = std::stoul(argv[i + 1]);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  HopListener hop;
  HopUDP hop_udp;
  std::cout << "{\"hop_tcp\": " << LocalPort(hop.fd) << ", \"hop_udp\": " << LocalPort(hop_udp.fd)
            << ", \"nofile\": " << rl.rlim_cur << "}" << std::endl;

  // Between commands the next hop keeps serving: a relay may still be
  // passing on ends of pairs that a command left behind.
  std::string pending, line;
  for (;;) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos) {
      pollfd p[2] = {{0, POLLIN, 0}, {loop.fd(), POLLIN, 0}};
      poll(p, 2, -1);
      if (p[1].revents) loop.RunOnce();
      if (p[0].revents) {
        char buf[4096];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, n);
      }
      continue;
    }
    line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      int port, n, t;
      in >> port >> n >> t;
      CmdOpen(port, n, t, hop);
    } else if (cmd == "exchange") {
      uint64_t b;
      int t;
      in >> b >> t;
      CmdExchange(b, t);
    } else if (cmd == "close") {
      std::string mode;
      int t;
      in >> mode >> t;
      CmdClose(mode == "rst", t);
    } else if (cmd == "wait_closed") {
      int t;
      in >> t;
      CmdWaitClosed(t);
    } else if (cmd == "hop_close") {
      CmdHopClose();
    } else if (cmd == "churn") {
      int port, s, c;
      uint64_t b;
      in >> port >> s >> c >> b;
      CmdChurn(port, s, c, b);
    } else if (cmd == "udp") {
      int port, n, t;
      std::size_t b;
      in >> port >> n >> b >> t;
      CmdUDP(port, n, b, t);
    } else if (cmd == "udpchurn") {
      int port, s, c;
      std::size_t b;
      in >> port >> s >> c >> b;
      CmdUDPChurn(port, s, c, b);
    } else if (cmd == "quit") {
      break;
    } else {
      std::cout << "{\"error\": 1}" << std::endl;
    }
  }
  return 0;
}
