// Load generator and servers of the forwarder benchmark (bench/run.py).
// Linux only, one thread per process, epoll; nothing here goes through the
// relays' own code, so the same tool drives every forwarder alike.
//
//   netload serve CERT KEY [PORTS]         TCP echo/sink/source, UDP echo and TLS
//                                          echo/source servers on 127.0.0.1, ports
//                                          from the system; prints them as one JSON
//                                          line, then serves until stdin closes.
//                                          echo_close: an echo that closes first
//                                          once 64 B have gone back.
//                                          PORTS (echo,sink,source,udp,tls_echo,
//                                          tls_source,echo_close): these ports, shared with
//                                          every server given the same (the kernel
//                                          spreads the load: SO_REUSEPORT)
//   netload bulk  HOST:PORT STREAMS SECONDS     read from a source server: Gbit/s
//   netload cps   HOST:PORT CONCURRENCY SECONDS [await-end]
//                                          connect, 64 B echo, close: conn/s;
//                                          await-end: close only after the far
//                                          end has (no TIME_WAIT on this side)
//   netload rtt   HOST:PORT SECONDS             64 B ping-pong on one connection
//   netload udp   HOST:PORT SIZE PORTS SECONDS WINDOW
//                                          datagrams echoed per second and loss,
//                                          at most WINDOW datagrams in flight
//   netload idle-tcp HOST:PORT COUNT       COUNT echoed connections held open
//   netload idle-udp HOST:PORT COUNT       COUNT echoed UDP sources held open
//                                          (both print "ready", hold until stdin
//                                          closes or a line arrives, then close)
//
// Every result is one JSON line on stdout. Every loop is bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

[[noreturn]] void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "netload: %s: %s\n", what, why.c_str());
  std::exit(2);
}

// For a failed system call: errno says what happened.
[[noreturn]] void Die(const char* what) { Die(what, std::strerror(errno)); }

void RaiseFileLimit() {
  rlimit lim{1 << 20, 1 << 20};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

sockaddr_in ParseAddr(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  auto colon = text.rfind(':');
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "netload: bad address %s\n", text.c_str());
    std::exit(2);
  }
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return a;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Large socket buffers for the tool's own UDP sockets, so that the tool never
// drops what a forwarder passed on.
void BigBuffers(int fd) {
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Binds *port, shared with other servers, or a port of its own from the
// system when *port is 0; stores the port.
int Listen(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (*port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (type == SOCK_STREAM && listen(fd, 4096) != 0) Die("listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// ---------------------------------------------------------------- servers

struct Handler {
  virtual ~Handler() = default;
  virtual void OnEvent(uint32_t events) = 0;
};

int g_epoll = -1;
char g_buf[1 << 18];  // scratch for every read of the server loop (single thread)

void Watch(int fd, Handler* h, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
}

// kEchoClose: echo, and close once a 64 B message has gone back, so that the
// server side closes first and TIME_WAIT stays on the side that accepted.
enum class Mode { kEcho, kEchoClose, kSink, kSource };
constexpr size_t kMessage = 64;

// Plain TCP connection of the server, edge-triggered.
struct TcpConn : Handler {
  int fd;
  Mode mode;
  std::string pending;  // echo bytes not yet written
  size_t echoed = 0;
  bool eof = false;
  TcpConn(int fd, Mode mode) : fd(fd), mode(mode) {}
  ~TcpConn() override { close(fd); }

  bool Flush() {  // false: the connection is done
    while (!pending.empty()) {
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
        echoed += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        return true;
      } else {
        return false;
      }
    }
    return true;
  }

  void OnEvent(uint32_t) override {
    if (mode == Mode::kSource) {
      for (;;) {
        ssize_t n = send(fd, g_buf, sizeof g_buf, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) return delete this;
      }
      for (;;) {  // notice the reader's end
        ssize_t n = recv(fd, g_buf + 0, 4096, MSG_DONTWAIT | MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return delete this;
        if (n < 0) break;
        recv(fd, g_buf, 4096, MSG_DONTWAIT);
      }
      return;
    }
    if (!Flush()) return delete this;
    while (pending.empty() && !eof) {
      if (mode == Mode::kEchoClose && echoed >= kMessage) return delete this;
      ssize_t n = recv(fd, g_buf, sizeof g_buf, 0);
      if (n > 0) {
        if (mode == Mode::kEcho || mode == Mode::kEchoClose) {
          pending.assign(g_buf, static_cast<size_t>(n));
          if (!Flush()) return delete this;
        }
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN) {
        break;
      } else {
        return delete this;
      }
    }
    if (eof && pending.empty()) delete this;
  }
};

struct TcpListener : Handler {
  int fd;
  Mode mode;
  TcpListener(int fd, Mode mode) : fd(fd), mode(mode) {}
  void OnEvent(uint32_t) override {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      NoDelay(c);
      auto* conn = new TcpConn(c, mode);
      Watch(c, conn, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
      conn->OnEvent(0);
    }
  }
};

struct UdpEcho : Handler {
  int fd;
  explicit UdpEcho(int fd) : fd(fd) {}
  void OnEvent(uint32_t) override {
    constexpr int kBatch = 64;
    static char bufs[kBatch][2048];
    static sockaddr_in from[kBatch];
    static iovec iov[kBatch];
    static mmsghdr msgs[kBatch];
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
      int sent = 0;
      while (sent < n) {
        int m = sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
        if (m <= 0) break;  // a full buffer drops the rest, as the network would
        sent += m;
      }
    }
  }
};

// TLS connection of the server: echo or source, non-blocking OpenSSL.
struct TlsConn : Handler {
  int fd;
  Mode mode;
  SSL* ssl;
  bool ready = false;
  std::string pending;
  TlsConn(int fd, Mode mode, SSL_CTX* ctx) : fd(fd), mode(mode), ssl(SSL_new(ctx)) {
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
  }
  ~TlsConn() override {
    SSL_free(ssl);
    close(fd);
  }
  // > 0: bytes moved, 0: would block, -1: the connection is done
  int Check(int r) {
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    return -1;
  }
  void OnEvent(uint32_t) override {
    if (!ready) {
      int r = Check(SSL_do_handshake(ssl));
      if (r < 0) return delete this;
      if (r == 0) return;
      ready = true;
    }
    for (;;) {
      if (!pending.empty()) {
        int r = Check(SSL_write(ssl, pending.data(), static_cast<int>(pending.size())));
        if (r < 0) return delete this;
        if (r == 0) return;
        pending.erase(0, static_cast<size_t>(r));
        continue;
      }
      int n = Check(SSL_read(ssl, g_buf, sizeof g_buf));
      if (n < 0) return delete this;
      if (mode == Mode::kEcho) {
        if (n == 0) return;
        pending.assign(g_buf, static_cast<size_t>(n));
      } else {
        pending.assign(16384, 'x');  // source: the next record, reads only drained
      }
    }
  }
};

struct TlsListener : Handler {
  int fd;
  Mode mode;
  SSL_CTX* ctx;
  TlsListener(int fd, Mode mode, SSL_CTX* ctx) : fd(fd), mode(mode), ctx(ctx) {}
  void OnEvent(uint32_t) override {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      NoDelay(c);
      auto* conn = new TlsConn(c, mode, ctx);
      Watch(c, conn, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
      conn->OnEvent(0);
    }
  }
};

struct StdinWatch : Handler {
  bool* stop;
  explicit StdinWatch(bool* stop) : stop(stop) {}
  void OnEvent(uint32_t) override {
    char b[64];
    if (read(0, b, sizeof b) <= 0) *stop = true;
  }
};

int Serve(const char* cert, const char* key, const char* ports) {
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  std::memset(g_buf, 'x', sizeof g_buf);
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 2;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Every handshake a full one, whatever the forwarder offers.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);

  const uint32_t kIn = EPOLLIN | EPOLLET;
  uint16_t echo = 0, sink = 0, source = 0, udp = 0, tls_echo = 0, tls_source = 0, echo_close = 0;
  if (ports != nullptr) {
    unsigned v[7];
    if (std::sscanf(ports, "%u,%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6]) != 7) {
      std::fprintf(stderr, "netload: bad ports %s\n", ports);
      return 2;
    }
    echo = v[0], sink = v[1], source = v[2], udp = v[3], tls_echo = v[4], tls_source = v[5];
    echo_close = v[6];
  }
  int fd = Listen(SOCK_STREAM, &echo);
  Watch(fd, new TcpListener(fd, Mode::kEcho), kIn);
  fd = Listen(SOCK_STREAM, &sink);
  Watch(fd, new TcpListener(fd, Mode::kSink), kIn);
  fd = Listen(SOCK_STREAM, &source);
  Watch(fd, new TcpListener(fd, Mode::kSource), kIn);
  fd = Listen(SOCK_DGRAM, &udp);
  BigBuffers(fd);
  Watch(fd, new UdpEcho(fd), kIn);
  fd = Listen(SOCK_STREAM, &tls_echo);
  Watch(fd, new TlsListener(fd, Mode::kEcho, ctx), kIn);
  fd = Listen(SOCK_STREAM, &tls_source);
  Watch(fd, new TlsListener(fd, Mode::kSource, ctx), kIn);
  fd = Listen(SOCK_STREAM, &echo_close);
  Watch(fd, new TcpListener(fd, Mode::kEchoClose), kIn);
  bool stop = false;
  StdinWatch in(&stop);
  Watch(0, &in, EPOLLIN);
  std::printf(
      "{\"echo\": %u, \"sink\": %u, \"source\": %u, \"udp\": %u, \"tls_echo\": %u, "
      "\"tls_source\": %u, \"echo_close\": %u}\n",
      echo, sink, source, udp, tls_echo, tls_source, echo_close);
  std::fflush(stdout);
  epoll_event evs[256];
  while (!stop) {
    int n = epoll_wait(g_epoll, evs, 256, -1);
    for (int i = 0; i < n; ++i) static_cast<Handler*>(evs[i].data.ptr)->OnEvent(evs[i].events);
  }
  return 0;
}

// ---------------------------------------------------------------- clients

int Connect(const sockaddr_in& to, bool blocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) Die("socket");
  NoDelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    int e = errno;  // the caller's message names the connect's failure
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The two transfers below return what went wrong, empty when nothing did:
// an end and a time-out set no errno, so each has words of its own.
std::string SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) return std::strerror(errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads exactly n bytes from a blocking socket, giving up after `timeout` s.
std::string RecvAll(int fd, char* p, size_t n, double timeout) {
  double end = Now() + timeout;
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int left = static_cast<int>((end - Now()) * 1000);
    int ready = left > 0 ? poll(&pfd, 1, left) : 0;
    if (ready < 0 && errno != EINTR) return std::strerror(errno);
    if (ready <= 0) {
      if (ready == 0 && Now() >= end) {
        char text[64];
        std::snprintf(text, sizeof text, "timed out after %g s", timeout);
        return text;
      }
      continue;
    }
    ssize_t r = recv(fd, p, n, 0);
    if (r == 0) return "peer closed";
    if (r < 0) return std::strerror(errno);
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// Warm-up before every timed window, so that the window sees a steady state.
constexpr double kWarm = 0.25;

int Bulk(const sockaddr_in& to, int streams, double seconds) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = Connect(to, true);
    if (fd < 0) Die("connect");
    SetNonBlocking(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  static char buf[1 << 18];
  uint64_t total = 0, at_start = 0;
  double t0 = Now(), start = t0 + kWarm, end = start + seconds;
  bool started = false;
  int open = streams;
  epoll_event evs[16];
  for (;;) {
    double now = Now();
    if (!started && now >= start) {
      started = true;
      at_start = total;
    }
    if (now >= end || open == 0) break;
    int n = epoll_wait(ep, evs, 16, 50);
    for (int i = 0; i < n; ++i) {
      ssize_t r = recv(evs[i].data.fd, buf, sizeof buf, 0);
      if (r > 0) {
        total += static_cast<uint64_t>(r);
      } else if (r == 0 || errno != EAGAIN) {
        epoll_ctl(ep, EPOLL_CTL_DEL, evs[i].data.fd, nullptr);
        --open;
      }
    }
  }
  double span = Now() - start;
  for (int fd : fds) close(fd);
  close(ep);
  uint64_t bytes = total - at_start;
  std::printf(
      "{\"gbit_s\": %.3f, \"bytes\": %llu, \"total_bytes\": %llu, \"seconds\": %.3f, "
      "\"closed_early\": %d}\n",
      bytes * 8 / span / 1e9, static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(total), span, streams - open);
  return 0;
}

int Cps(const sockaddr_in& to, int concurrency, double seconds, bool await_end) {
  struct Slot {
    int fd = -1;
    int got = 0;
    bool sent = false;
  };
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(static_cast<size_t>(concurrency));
  uint64_t done = 0, errors = 0, done_at_start = 0;
  double t0 = Now(), start = t0 + kWarm, end = start + seconds;
  bool started = false;
  char msg[64];
  std::memset(msg, 'p', sizeof msg);
  auto open = [&](size_t i) {
    Slot& s = slots[i];
    s = Slot{};
    s.fd = Connect(to, false);
    if (s.fd < 0) {
      ++errors;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  auto finish = [&](size_t i, bool ok) {
    close(slots[i].fd);
    slots[i].fd = -1;
    ok ? ++done : ++errors;
  };
  for (size_t i = 0; i < slots.size(); ++i) open(i);
  std::vector<epoll_event> evs(slots.size());
  while (true) {
    double now = Now();
    if (!started && now >= start) {
      started = true;
      done_at_start = done;
    }
    if (now >= end) break;
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
    for (int k = 0; k < n; ++k) {
      size_t i = evs[k].data.u64;
      Slot& s = slots[i];
      if (s.fd < 0) continue;
      if (!s.sent) {
        if (evs[k].events & (EPOLLERR | EPOLLHUP) ||
            send(s.fd, msg, sizeof msg, MSG_NOSIGNAL) != sizeof msg) {
          finish(i, false);
          open(i);
          continue;
        }
        s.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        continue;
      }
      char buf[128];
      ssize_t r = recv(s.fd, buf, sizeof buf, 0);
      if (r > 0) {
        s.got += static_cast<int>(r);
        if (s.got < 64 || await_end) continue;
        finish(i, true);
      } else if (r == 0 && await_end && s.got >= 64) {
        finish(i, true);
      } else if (r < 0 && errno == EAGAIN) {
        continue;
      } else {
        finish(i, false);
      }
      open(i);
    }
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].fd < 0) open(i);  // a failed connect: try again
  }
  double span = Now() - start;
  for (auto& s : slots)
    if (s.fd >= 0) close(s.fd);
  close(ep);
  uint64_t count = done - done_at_start;
  std::printf(
      "{\"conn_s\": %.1f, \"connections\": %llu, \"total\": %llu, \"errors\": %llu, "
      "\"seconds\": %.3f}\n",
      count / span, static_cast<unsigned long long>(count), static_cast<unsigned long long>(done),
      static_cast<unsigned long long>(errors), span);
  return 0;
}

int Rtt(const sockaddr_in& to, double seconds) {
  int fd = Connect(to, true);
  if (fd < 0) Die("connect");
  char msg[64], back[64];
  std::memset(msg, 'r', sizeof msg);
  std::vector<double> lat;
  lat.reserve(1 << 20);
  double start = Now() + kWarm, end = start + seconds;
  for (;;) {
    double t = Now();
    if (t >= end) break;
    std::string why = SendAll(fd, msg, sizeof msg);
    if (why.empty()) why = RecvAll(fd, back, sizeof back, 5);
    if (!why.empty()) Die("round trip", why);
    double us = (Now() - t) * 1e6;
    if (t >= start) lat.push_back(us);
  }
  close(fd);
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0 : lat[static_cast<size_t>(p * (lat.size() - 1))];
  };
  std::printf("{\"p50_us\": %.1f, \"p99_us\": %.1f, \"samples\": %zu}\n", pct(0.5), pct(0.99),
              lat.size());
  return 0;
}

// Datagrams echoed through the target, from PORTS source sockets, with at
// most WINDOW in flight over all of them (a source that heard nothing for
// 20 ms writes its in-flight datagrams off as lost and goes on).
int Udp(const sockaddr_in& to, int size, int ports, double seconds, int window) {
  struct Src {
    int fd;
    uint64_t sent = 0, recvd = 0, written_off = 0;
    double last_rx = 0;
  };
  int per = std::max(1, window / ports);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Src> srcs;
  for (int i = 0; i < ports; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    BigBuffers(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) Die("connect");
    srcs.push_back({fd});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<char> payload(static_cast<size_t>(size), 'u');
  static char buf[65536];
  double start = Now() + kWarm, end = start + seconds;
  uint64_t recvd_at_start = 0, recvd_at_end = 0;
  bool started = false;
  auto total_recvd = [&] {
    uint64_t t = 0;
    for (auto& s : srcs) t += s.recvd;
    return t;
  };
  for (auto& s : srcs) s.last_rx = Now();
  epoll_event evs[64];
  for (;;) {
    double now = Now();
    if (!started && now >= start) {
      started = true;
      recvd_at_start = total_recvd();
    }
    if (now >= end) break;
    for (auto& s : srcs) {
      uint64_t in_flight = s.sent - s.recvd - s.written_off;
      if (s.sent < s.recvd + s.written_off) in_flight = 0;
      if (in_flight > 0 && now - s.last_rx > 0.02) {
        s.written_off = s.sent - s.recvd;
        s.last_rx = now;
        in_flight = 0;
      }
      while (in_flight < static_cast<uint64_t>(per)) {
        if (send(s.fd, payload.data(), payload.size(), 0) < 0) break;
        ++s.sent;
        ++in_flight;
      }
    }
    int n = epoll_wait(ep, evs, 64, 1);
    for (int k = 0; k < n; ++k) {
      Src& s = srcs[evs[k].data.u64];
      while (recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        ++s.recvd;
        s.last_rx = Now();
      }
    }
  }
  recvd_at_end = total_recvd();
  double span = Now() - start;
  // Late answers still count against loss, not for the rate.
  double drain_end = Now() + 0.3;
  while (Now() < drain_end) {
    int n = epoll_wait(ep, evs, 64, 20);
    for (int k = 0; k < n; ++k) {
      Src& s = srcs[evs[k].data.u64];
      while (recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++s.recvd;
    }
  }
  uint64_t sent = 0;
  for (auto& s : srcs) {
    sent += s.sent;
    close(s.fd);
  }
  uint64_t recvd = total_recvd();
  double loss = sent ? 100.0 * static_cast<double>(sent - std::min(sent, recvd)) / sent : 0;
  std::printf("{\"dgram_s\": %.1f, \"loss_pct\": %.3f, \"sent\": %llu, \"received\": %llu}\n",
              (recvd_at_end - recvd_at_start) / span, loss, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(recvd));
  return 0;
}

void Hold(size_t count) {
  std::printf("ready %zu\n", count);
  std::fflush(stdout);
  char b[64];
  pollfd pfd{0, POLLIN, 0};
  poll(&pfd, 1, 600 * 1000);  // bounded: ten minutes at most
  (void)!read(0, b, sizeof b);
}

int IdleTcp(const sockaddr_in& to, int count) {
  RaiseFileLimit();
  std::vector<int> fds;
  char c = 'i';
  for (int i = 0; i < count; ++i) {
    int fd = Connect(to, true);
    std::string why = fd < 0 ? "connect failed" : SendAll(fd, &c, 1);
    if (why.empty()) why = RecvAll(fd, &c, 1, 5);
    if (!why.empty()) {
      std::fprintf(stderr, "netload: idle connection %d failed: %s\n", i, why.c_str());
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  Hold(fds.size());
  for (int fd : fds) close(fd);
  return 0;
}

int IdleUdp(const sockaddr_in& to, int count) {
  RaiseFileLimit();
  std::vector<int> fds;
  char b[64] = {'u'};
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) Die("connect");
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      send(fd, b, sizeof b, 0);
      pollfd pfd{fd, POLLIN, 0};
      ok = poll(&pfd, 1, 1000) == 1 && recv(fd, b, sizeof b, 0) > 0;
    }
    if (!ok) {
      std::fprintf(stderr, "netload: idle flow %d got no answer\n", i);
      close(fd);
      break;
    }
    fds.push_back(fd);
  }
  Hold(fds.size());
  for (int fd : fds) close(fd);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: netload serve CERT KEY [PORTS] | bulk ADDR STREAMS SECONDS |"
               " cps ADDR CONC SECONDS [await-end] |"
               " rtt ADDR SECONDS | udp ADDR SIZE PORTS SECONDS WINDOW | idle-tcp ADDR COUNT |"
               " idle-udp ADDR COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  auto arg = [&](int i) { return i < argc ? argv[i] : nullptr; };
  if (cmd == "serve" && (argc == 4 || argc == 5)) return Serve(argv[2], argv[3], arg(4));
  if (argc < 4) return Usage();
  sockaddr_in to = ParseAddr(argv[2]);
  if (cmd == "bulk" && arg(4)) return Bulk(to, std::atoi(argv[3]), std::atof(argv[4]));
  if (cmd == "cps" && arg(4))
    return Cps(to, std::atoi(argv[3]), std::atof(argv[4]),
               arg(5) != nullptr && std::string(argv[5]) == "await-end");
  if (cmd == "rtt") return Rtt(to, std::atof(argv[3]));
  if (cmd == "udp" && argc == 7)
    return Udp(to, std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), std::atoi(argv[6]));
  if (cmd == "idle-tcp") return IdleTcp(to, std::atoi(argv[3]));
  if (cmd == "idle-udp") return IdleUdp(to, std::atoi(argv[3]));
  return Usage();
}
