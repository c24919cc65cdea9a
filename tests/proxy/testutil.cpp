/*
 * Gives relay tests their two sides: the relay's coroutine is spawned on the shared runtime, while
 * the peers' sockets live on a context that makes progress only when the test thread runs it.
 * Timed peer operations start an async call whose handler fills locals, then pass Drive a finished
 * test and a cancel action. Drive turns this into a blocking call with a limit. The rest converts
 * addresses and temporarily narrows Linux's ephemeral port range.
 */
#include "tests/proxy/testutil.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <sstream>

#include "net/runtime.h"

namespace gavo::proxy::testing {

bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::shared_future<void> StartRun(const std::shared_ptr<Proxy>& relay) {
  // Shared with the completion handler, so the promise outlives this call. The handler drops the
  // exception: the future becomes ready in the same way whether Run returned or threw.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> f = done->get_future().share();
  asio::co_spawn(IoContext(), relay->Run(), [done](std::exception_ptr) { done->set_value(); });
  return f;
}

bool Peer::Drive(const std::function<bool()>& done, const std::function<void()>& cancel,
                 std::chrono::milliseconds limit) {
  // An io_context that ran out of work stays stopped, and without a restart the next run would
  // return at once.
  ctx.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ctx.run_one_for(end - std::chrono::steady_clock::now());
  }
  if (done()) return true;
  // The pending handlers refer to locals of the caller, so draining must go on until done() holds.
  // The result stays false even if data arrives meanwhile.
  cancel();
  ctx.restart();
  while (!done()) ctx.run_one();
  return false;
}

tcp::acceptor Peer::Listen(const char* ip) {
  // Port 0 lets the system pick a free port; read it from local_endpoint().
  return tcp::acceptor(ctx, tcp::endpoint(asio::ip::make_address(ip), 0));
}

std::optional<tcp::socket> Peer::Accept(tcp::acceptor& a, std::chrono::milliseconds limit) {
  std::optional<tcp::socket> out;
  bool finished = false;
  a.async_accept([&](std::error_code ec, tcp::socket s) {
    finished = true;
    if (!ec) out.emplace(std::move(s));
  });
  Drive([&] { return finished; }, [&] { a.cancel(); }, limit);
  return out;
}

tcp::socket Peer::Connect(const tcp::endpoint& ep) {
  tcp::socket s(ctx);
  s.connect(ep);
  return s;
}

Peer::Read Peer::ReadN(tcp::socket& s, std::size_t n, std::chrono::milliseconds limit) {
  Read r;
  bool finished = false;
  char buf[4096];
  std::function<void()> next = [&] {
    // Never asks for more than is still missing, so later bytes stay in the socket: for n = 5000,
    // a full first read of 4096 leaves at most 904 for the next.
    s.async_read_some(asio::buffer(buf, std::min(sizeof buf, n - r.data.size())),
                      [&](std::error_code ec, std::size_t got) {
                        r.data.append(buf, got);
                        if (ec || r.data.size() >= n) {
                          r.ec = ec;
                          finished = true;
                        } else {
                          next();
                        }
                      });
  };
  if (n == 0) return r;
  next();
  r.timed_out = !Drive([&] { return finished; }, [&] { s.cancel(); }, limit);
  return r;
}

Peer::Read Peer::ReadToEnd(tcp::socket& s, std::chrono::milliseconds limit) {
  // The size is out of reach, so only end of stream, an error or the limit ends the read.
  Read r = ReadN(s, SIZE_MAX, limit);
  return r;
}

udp::socket Peer::BindUDP(const char* ip) {
  return udp::socket(ctx, udp::endpoint(asio::ip::make_address(ip), 0));
}

Peer::Read Peer::Receive(udp::socket& s, udp::endpoint* from, std::chrono::milliseconds limit) {
  Read r;
  bool finished = false;
  // Larger than any UDP payload, whose length field has 16 bits, so no datagram is cut short.
  std::vector<char> buf(70000);
  udp::endpoint sender;
  s.async_receive_from(asio::buffer(buf), sender, [&](std::error_code ec, std::size_t got) {
    r.ec = ec;
    r.data.assign(buf.data(), got);
    finished = true;
  });
  r.timed_out = !Drive([&] { return finished; }, [&] { s.cancel(); }, limit);
  if (from) *from = sender;
  return r;
}

tcp::endpoint TCPFrontend(const std::shared_ptr<Proxy>& relay) {
  NetAddr a = relay->FrontendAddr();
  // A wildcard address is for binding, not a destination, so ::1 takes its place. The frontend's
  // ip must be set.
  return {a.ip->is_unspecified() ? asio::ip::address(asio::ip::address_v6::loopback()) : *a.ip,
          a.port};
}

udp::endpoint UDPFrontend(const std::shared_ptr<Proxy>& relay) {
  NetAddr a = relay->FrontendAddr();
  return {a.ip->is_unspecified() ? asio::ip::address(asio::ip::address_v6::loopback()) : *a.ip,
          a.port};
}

NetAddr Addr(const char* ip, uint16_t port) {
  NetAddr a;
  // Null or empty text leaves ip unset; malformed text makes make_address throw.
  if (ip && *ip) a.ip = asio::ip::make_address(ip);
  a.port = port;
  return a;
}

namespace {
constexpr const char* kPortRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";
}

OnlyEphemeralPort::OnlyEphemeralPort(uint16_t port) {
#ifdef __linux__
  if (!InOwnNetworkNamespace()) return;
  std::string saved;
  {
    std::ifstream in(kPortRangeFile);
    std::getline(in, saved);
    if (!in || saved.empty()) return;
  }
  std::ofstream out(kPortRangeFile);
  // Low and high bound are the same: port 40000 writes "40000 40000".
  out << port << " " << port << "\n";
  // Forces the write out now, so that a refusal shows in the stream state. saved_ is set only on
  // success, and while it is empty the destructor restores nothing.
  out.flush();
  if (out) saved_ = saved;
#else
  (void)port;
#endif
}

OnlyEphemeralPort::~OnlyEphemeralPort() {
  if (saved_.empty()) return;
  std::ofstream out(kPortRangeFile);
  out << saved_ << "\n";
}

}  // namespace gavo::proxy::testing
