// Test next hops: a native Python process (tls_server.py) that makes the test
// certificates with the openssl command line and serves TLS and faulty
// listeners on loopback. Started once per test process. Under Wine the
// Windows test starts the Linux interpreter with CreateProcess; it talks to
// it only over loopback TCP, since Wine cannot wait for a Linux process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "asio/any_io_executor.hpp"
#include "asio/awaitable.hpp"

namespace gavo::testing {

class NextHops {
 public:
  // The shared instance; fails the test when the process cannot be started.
  static NextHops& Get();

  uint16_t Port(const std::string& name) const;
  // A file of the certificate folder as this process can open it.
  std::string CertFile(const std::string& name) const;
  // Waits up to timeout for the event line "LISTENER EVENT"; earlier lines
  // are skipped. False on time-out.
  bool WaitEvent(const std::string& line, std::chrono::milliseconds timeout);
  // Forgets the events seen so far.
  void ClearEvents();

  struct Impl;

 private:
  explicit NextHops(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

// Starts a program given by its Linux path; false when that fails.
bool SpawnNative(const std::vector<std::string>& argv);
// A Linux path as this process opens it ("Z:" in front under Wine).
std::string NativePath(const std::string& path);

// Runs make(executor) as a coroutine on an io_context served by two threads,
// as the relays run, so that coroutines it spawns on the executor may run on
// both threads at once; fails the test after limit.
void RunOnIo(std::function<asio::awaitable<void>(asio::any_io_executor)> make,
             std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace gavo::testing
