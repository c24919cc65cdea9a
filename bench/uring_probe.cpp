// The cheapest plain TCP relay we know how to write on io_uring: an upper
// bound for what a completion-ring loop could save against the epoll pair
// loop, not a product candidate (bench/uring_compare.py runs both side by
// side). One thread, one ring, one listener, one next hop, no route header:
//
//   uring_probe LISTEN_PORT NEXT_HOP_PORT      both on 127.0.0.1; prints
//                                              "ready" once it accepts, then
//                                              relays until SIGTERM/SIGINT
//
// Per pair it does what the epoll loop does (accept, socket, connect, copy
// both ways, pass a half-close on, close both ends), with every descriptor
// a direct one in the ring's file table (no fd table, no fget per call):
// one multishot accept for the listener, socket and connect linked in one
// submission, a multishot receive per side into a shared provided-buffer
// ring, sends straight from those buffers, and one io_uring_enter per loop
// turn that both submits and waits (single issuer, deferred task work).
//
// Not hardened: no time-outs, no limits beyond the table sizes, a next hop
// that never reads makes the buffers run out (then receives pause until a
// send gives one back). It checks every result it relies on and closes
// both ends on any error, so that a measurement never runs on a broken
// relay unnoticed.
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr unsigned kPairs = 4096;           // pairs at once
constexpr unsigned kSlots = 2 * kPairs;     // direct descriptors: accepted, then dialled
constexpr unsigned kBufs = 4096;            // provided buffers (a power of two)
constexpr unsigned kBufSize = 16384;
constexpr int kGroup = 0;

enum Op : uint8_t { kAccept, kSocket, kConnect, kRecv, kSend, kShutdown, kClose };

// user_data: op in the low 8 bits, side in bit 8, pair from bit 16.
uint64_t Tag(Op op, unsigned pair = 0, unsigned side = 0) {
  return uint64_t{op} | uint64_t{side} << 8 | uint64_t{pair} << 16;
}

struct Chunk {
  uint16_t bid;
  uint32_t len, off;
};

// One direction: bytes received from side `from`, queued for the other.
struct Dir {
  std::deque<Chunk> queue;
  bool sending = false;
  bool ended = false;     // the source's end of stream came
  bool passed = false;    // ... and went on as a shutdown(SHUT_WR)
  bool armed = false;     // a multishot receive is outstanding
  bool starved = false;   // it stopped for want of buffers
};

struct Pair {
  unsigned slot[2] = {0, 0};  // 0: client (accepted), 1: next hop (dialled)
  Dir dir[2];                 // dir[s]: from side s to side 1 - s
  int pending = 0;            // operations whose completion is still to come
  bool connected = false;
  bool dead = false;
  bool closing = false;
  bool used = false;
};

volatile sig_atomic_t stop_flag = 0;
void OnSignal(int) { stop_flag = 1; }

struct Relay {
  io_uring ring{};
  io_uring_buf_ring* br = nullptr;
  char* bufs = nullptr;
  int listener = -1;
  sockaddr_in hop{};
  std::vector<Pair> pairs{kPairs};
  std::vector<unsigned> free_pairs, free_hop_slots;
  std::vector<unsigned> starved;  // pairs whose receive waits for a buffer
  unsigned returned = 0;          // buffers given back since the last advance
  bool accept_armed = false;

  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (!sqe) {
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    if (!sqe) {
      std::fprintf(stderr, "uring_probe: no submission entry\n");
      std::exit(1);
    }
    return sqe;
  }

  void GiveBack(uint16_t bid) {
    io_uring_buf_ring_add(br, bufs + size_t{bid} * kBufSize, kBufSize, bid,
                          io_uring_buf_ring_mask(kBufs), static_cast<int>(returned));
    ++returned;
  }

  void ArmAccept() {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_multishot_accept_direct(sqe, listener, nullptr, nullptr, 0);
    io_uring_sqe_set_data64(sqe, Tag(kAccept));
    accept_armed = true;
  }

  void ArmRecv(unsigned p, unsigned side) {
    Pair& x = pairs[p];
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_recv_multishot(sqe, static_cast<int>(x.slot[side]), nullptr, 0, 0);
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data64(sqe, Tag(kRecv, p, side));
    x.dir[side].armed = true;
    ++x.pending;
  }

  // Sends the head of direction d's queue (one send in flight per direction
  // keeps the bytes in order); past the last one, passes the end on.
  void Pump(unsigned p, unsigned d) {
    Pair& x = pairs[p];
    Dir& dir = x.dir[d];
    if (x.dead || dir.sending || !x.connected) return;
    if (!dir.queue.empty()) {
      const Chunk& c = dir.queue.front();
      io_uring_sqe* sqe = Sqe();
      io_uring_prep_send(sqe, static_cast<int>(x.slot[1 - d]),
                         bufs + size_t{c.bid} * kBufSize + c.off, c.len - c.off, MSG_NOSIGNAL);
      sqe->flags |= IOSQE_FIXED_FILE;
      io_uring_sqe_set_data64(sqe, Tag(kSend, p, d));
      dir.sending = true;
      ++x.pending;
      return;
    }
    if (dir.ended && !dir.passed) {
      dir.passed = true;
      if (x.dir[1 - d].passed) {  // both ends passed on: the close sends the last FIN
        Close(p);
        return;
      }
      io_uring_sqe* sqe = Sqe();
      io_uring_prep_shutdown(sqe, static_cast<int>(x.slot[1 - d]), SHUT_WR);
      sqe->flags |= IOSQE_FIXED_FILE;
      io_uring_sqe_set_data64(sqe, Tag(kShutdown, p, d));
      ++x.pending;
    }
  }

  void Close(unsigned p) {
    Pair& x = pairs[p];
    if (x.closing) return;
    x.closing = true;
    for (unsigned s = 0; s < 2; ++s) {
      if (s == 1 && !x.slot[1]) continue;
      io_uring_sqe* sqe = Sqe();
      io_uring_prep_close_direct(sqe, x.slot[s]);
      io_uring_sqe_set_data64(sqe, Tag(kClose, p, s));
      ++x.pending;
    }
  }

  // An error on either side: both ends go, receives still armed end with
  // the shutdown (a closed direct descriptor alone would not end them).
  void Fail(unsigned p) {
    Pair& x = pairs[p];
    if (x.dead) return;
    x.dead = true;
    for (unsigned s = 0; s < 2; ++s) {
      if (s == 1 && !x.connected) continue;
      if (!x.dir[s].armed) continue;
      io_uring_sqe* sqe = Sqe();
      io_uring_prep_shutdown(sqe, static_cast<int>(x.slot[s]), SHUT_RDWR);
      sqe->flags |= IOSQE_FIXED_FILE;
      io_uring_sqe_set_data64(sqe, Tag(kShutdown, p, 2));
      ++x.pending;
    }
    for (auto& dir : x.dir)
      for (const Chunk& c : dir.queue) GiveBack(c.bid);
    for (auto& dir : x.dir) dir.queue.clear();
    Close(p);
  }

  void Release(unsigned p) {
    Pair& x = pairs[p];
    if (x.pending > 0 || !x.closing) return;
    if (x.slot[1]) free_hop_slots.push_back(x.slot[1]);
    x = Pair{};
    free_pairs.push_back(p);
  }

  void Accepted(int res, unsigned flags) {
    if (!(flags & IORING_CQE_F_MORE)) accept_armed = false;
    if (res < 0) {
      if (res != -EAGAIN && res != -EINTR && res != -ECONNABORTED)
        std::fprintf(stderr, "uring_probe: accept: %s\n", std::strerror(-res));
      return;
    }
    if (free_pairs.empty() || free_hop_slots.empty()) {
      io_uring_sqe* sqe = Sqe();  // full: drop the newcomer
      io_uring_prep_close_direct(sqe, static_cast<unsigned>(res));
      io_uring_sqe_set_data64(sqe, Tag(kClose, kPairs, 0));
      return;
    }
    const unsigned p = free_pairs.back();
    free_pairs.pop_back();
    Pair& x = pairs[p];
    x.used = true;
    x.slot[0] = static_cast<unsigned>(res);
    x.slot[1] = free_hop_slots.back();
    free_hop_slots.pop_back();
    // Socket and connect in one link; the client's receive starts at once,
    // its bytes wait in their buffers until the next hop is there.
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_socket_direct(sqe, AF_INET, SOCK_STREAM, 0, x.slot[1], 0);
    sqe->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(sqe, Tag(kSocket, p));
    ++x.pending;
    sqe = Sqe();
    io_uring_prep_connect(sqe, static_cast<int>(x.slot[1]),
                          reinterpret_cast<const sockaddr*>(&hop), sizeof hop);
    sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(sqe, Tag(kConnect, p));
    ++x.pending;
    ArmRecv(p, 0);
  }

  void Complete(const io_uring_cqe* cqe) {
    const uint64_t tag = cqe->user_data;
    const Op op = static_cast<Op>(tag & 0xff);
    const unsigned side = (tag >> 8) & 0xff;
    const unsigned p = static_cast<unsigned>(tag >> 16);
    const int res = cqe->res;
    if (op == kAccept) return Accepted(res, cqe->flags);
    if (p >= kPairs) return;  // the close of a newcomer we had no room for
    Pair& x = pairs[p];
    switch (op) {
      case kSocket:
        --x.pending;
        if (res < 0) {  // no socket: its slot goes back, the linked connect is cut
          free_hop_slots.push_back(x.slot[1]);
          x.slot[1] = 0;
          Fail(p);
        }
        break;
      case kConnect:
        --x.pending;
        if (res < 0) {
          Fail(p);
          break;
        }
        x.connected = true;
        if (!x.dead) {
          ArmRecv(p, 1);
          Pump(p, 0);
        }
        break;
      case kRecv: {
        const bool more = cqe->flags & IORING_CQE_F_MORE;
        if (!more) {
          --x.pending;
          x.dir[side].armed = false;
        }
        if (res > 0) {
          const auto bid = static_cast<uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
          if (x.dead) {
            GiveBack(bid);
          } else {
            x.dir[side].queue.push_back({bid, static_cast<uint32_t>(res), 0});
            if (!more) ArmRecv(p, side);
            Pump(p, side);
          }
        } else if (res == 0) {
          x.dir[side].ended = true;
          Pump(p, side);
        } else if (res == -ENOBUFS && !x.dead) {
          x.dir[side].starved = true;
          starved.push_back(p << 1 | side);
        } else {
          Fail(p);
        }
        break;
      }
      case kSend: {
        --x.pending;
        Dir& dir = x.dir[side];
        dir.sending = false;
        if (x.dead) break;
        if (res <= 0) {
          Fail(p);
          break;
        }
        Chunk& c = dir.queue.front();
        c.off += static_cast<uint32_t>(res);
        if (c.off == c.len) {
          GiveBack(c.bid);
          dir.queue.pop_front();
        }
        Pump(p, side);
        break;
      }
      case kShutdown:
        --x.pending;
        if (res < 0 && side < 2 && res != -ENOTCONN) Fail(p);
        break;
      case kClose:
        --x.pending;
        break;
      default:
        break;
    }
    Release(p);
  }

  int Run(int listen_port, int hop_port) {
    // The file table counts against the descriptor limit.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                   IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
    params.cq_entries = 65536;
    if (int rc = io_uring_queue_init_params(4096, &ring, &params); rc < 0) {
      std::fprintf(stderr, "uring_probe: ring: %s\n", std::strerror(-rc));
      return 1;
    }
    io_uring_register_ring_fd(&ring);
    if (int rc = io_uring_register_files_sparse(&ring, kSlots); rc < 0) {
      std::fprintf(stderr, "uring_probe: file table: %s\n", std::strerror(-rc));
      return 1;
    }
    // The accepts take slots from the lower half; the dials are ours, from
    // the upper half (slot 0 stays unused: 0 means "none" in a pair).
    io_uring_register_file_alloc_range(&ring, 1, kPairs - 1);
    for (unsigned s = kSlots - 1; s >= kPairs; --s) free_hop_slots.push_back(s);
    for (unsigned p = kPairs; p-- > 0;) free_pairs.push_back(p);

    void* mem = mmap(nullptr, sizeof(io_uring_buf) * kBufs, PROT_READ | PROT_WRITE,
                     MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    bufs = static_cast<char*>(std::aligned_alloc(4096, size_t{kBufs} * kBufSize));
    if (mem == MAP_FAILED || !bufs) return 1;
    br = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(br);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(br);
    reg.ring_entries = kBufs;
    reg.bgid = kGroup;
    if (int rc = io_uring_register_buf_ring(&ring, &reg, 0); rc < 0) {
      std::fprintf(stderr, "uring_probe: buffer ring: %s\n", std::strerror(-rc));
      return 1;
    }
    for (unsigned b = 0; b < kBufs; ++b) GiveBack(static_cast<uint16_t>(b));
    io_uring_buf_ring_advance(br, static_cast<int>(returned));
    returned = 0;

    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // inherited
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listen_port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 4096) != 0) {
      std::perror("uring_probe: listen");
      return 1;
    }
    hop = a;
    hop.sin_port = htons(static_cast<uint16_t>(hop_port));

    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    ArmAccept();
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stop_flag) {
      if (!accept_armed) ArmAccept();
      int rc = io_uring_submit_and_wait(&ring, 1);
      if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
        std::fprintf(stderr, "uring_probe: enter: %s\n", std::strerror(-rc));
        return 1;
      }
      unsigned head, seen = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring, head, cqe) {
        Complete(cqe);
        ++seen;
      }
      io_uring_cq_advance(&ring, seen);
      if (returned) {
        io_uring_buf_ring_advance(br, static_cast<int>(returned));
        returned = 0;
        // Receives that stopped for want of buffers go on now.
        std::vector<unsigned> again;
        again.swap(starved);
        for (unsigned ps : again) {
          Pair& x = pairs[ps >> 1];
          Dir& d = x.dir[ps & 1];
          d.starved = false;
          if (!x.dead && !d.armed && !d.ended) ArmRecv(ps >> 1, ps & 1);
        }
      }
    }
    io_uring_queue_exit(&ring);
    close(listener);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: uring_probe LISTEN_PORT NEXT_HOP_PORT\n");
    return 2;
  }
  static Relay relay;
  return relay.Run(std::atoi(argv[1]), std::atoi(argv[2]));
}
