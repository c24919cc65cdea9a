/*
 * Launches the next-hop process and talks to it over one loopback control connection. The process
 * connects back to a port chosen here, sends lines of "name port" up to "ready", and from then on
 * sends event lines. A detached thread queues those events, and WaitEvent takes them off the queue
 * under a mutex. RunOnIo stands apart from this and shares no state with it.
 */
#include "tests/tls/next_hops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "asio/co_spawn.hpp"
#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/read_until.hpp"
#include "asio/steady_timer.hpp"
#include "asio/strand.hpp"
#include "asio/streambuf.hpp"

namespace gavo::testing {

// mu guards events and ended. ports is filled before the reader thread starts and not changed
// afterwards, so Port reads it without the lock.
struct NextHops::Impl {
  asio::io_context io;
  asio::ip::tcp::socket control{io};
  std::map<std::string, uint16_t> ports;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> events;
  bool ended = false;
  std::thread reader;
};

NextHops& NextHops::Get() {
  static NextHops* hops = [] {
    auto* impl = new NextHops::Impl;  // lives as long as the test process
    using asio::ip::tcp;
    // Port 0 lets the system pick a free port. The acceptor must be listening before the process
    // starts, since the process gets that port as its last argument.
    tcp::acceptor acceptor(impl->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::string> argv = {"/usr/bin/python3", GAVO_TLS_SERVER_SCRIPT, GAVO_TLS_CERT_DIR,
                                     std::to_string(acceptor.local_endpoint().port())};
    if (!SpawnNative(argv)) {
      ADD_FAILURE() << "cannot start " << GAVO_TLS_SERVER_SCRIPT;
      // This instance has no ports and no reader, so Port fails for any name and WaitEvent can
      // only time out.
      return new NextHops(impl);
    }
    // Making the certificates the first time takes a few seconds.
    bool accepted = false;
    acceptor.async_accept(impl->control, [&](std::error_code ec) { accepted = !ec; });
    // Returns as soon as the accept completes, because no other work is queued.
    impl->io.run_for(std::chrono::seconds(60));
    impl->io.restart();
    if (!accepted) {
      ADD_FAILURE() << "the next-hop process did not connect";
      return new NextHops(impl);
    }
    // Shared with the reader thread: read_until may take in bytes past the newline, so events that
    // arrive along with "ready" are already in this buffer.
    auto buf = std::make_shared<asio::streambuf>();
    for (;;) {
      std::error_code ec;
      asio::read_until(impl->control, *buf, '\n', ec);
      if (ec) {
        ADD_FAILURE() << "the next-hop process ended early: " << ec.message();
        break;
      }
      std::istream in(buf.get());
      std::string name;
      std::getline(in, name);
      if (name == "ready") break;
      auto blank = name.find(' ');
      // "plain 4433" becomes ports["plain"] = 4433.
      impl->ports[name.substr(0, blank)] = std::stoi(name.substr(blank + 1));
    }
    impl->reader = std::thread([impl, buf] {
      for (;;) {
        std::error_code ec;
        asio::read_until(impl->control, *buf, '\n', ec);
        // Taken only after the blocking read, so waiters can get at the queue while no line is
        // coming.
        std::lock_guard lock(impl->mu);
        if (ec) {
          impl->ended = true;
          impl->cv.notify_all();
          return;
        }
        std::istream in(buf.get());
        std::string line;
        std::getline(in, line);
        impl->events.push_back(line);
        impl->cv.notify_all();
      }
    });
    impl->reader.detach();
    return new NextHops(impl);
  }();
  return *hops;
}

uint16_t NextHops::Port(const std::string& name) const {
  auto it = impl_->ports.find(name);
  if (it == impl_->ports.end()) {
    ADD_FAILURE() << "no next hop " << name;
    return 1;
  }
  return it->second;
}

std::string NextHops::CertFile(const std::string& name) const {
  return NativePath(std::string(GAVO_TLS_CERT_DIR) + "/" + name);
}

bool NextHops::WaitEvent(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Fixed once, so skipped lines do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (!impl_->events.empty()) {
      std::string e = std::move(impl_->events.front());
      impl_->events.pop_front();
      if (e == line) return true;
    }
    // Checked after the queue is drained, so lines that came before the end still count.
    if (impl_->ended) return false;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout && impl_->events.empty()) {
      return false;
    }
  }
}

void NextHops::ClearEvents() {
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
}

// make stays alive until io is destroyed, so a coroutine lambda can use its captures throughout.
void RunOnIo(std::function<asio::awaitable<void>(asio::any_io_executor)> make,
             std::chrono::seconds limit) {
  asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    // Without this the pending watchdog would keep both threads in run() until the limit.
    io.stop();
  });
  asio::steady_timer watchdog(io, limit);
  watchdog.async_wait([&](std::error_code ec) {
    if (!ec) io.stop();
  });
  std::thread second([&] { io.run(); });
  io.run();
  // After the join, done and failure can be read without a lock, whichever thread set them.
  second.join();
  ASSERT_TRUE(done) << "timed out after " << limit.count() << " s";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gavo::testing
