// Windows keeps the plain TCP relay on asio's completion-port path
// (kOwnPairLoop is false): nothing here is called.
#include "zum/proxy/pair_loop.h"

namespace gavo::proxy {

PairLoop* NewPairLoop(asio::io_context&) { return nullptr; }

NativeSocket AcceptNow(asio::ip::tcp::acceptor&, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return asio::ip::tcp::socket::native_handle_type(~0ull);
}

NativeSocket OpenHopSocket(const PlainRelay&, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return asio::ip::tcp::socket::native_handle_type(~0ull);
}

void CloseHopSocket(NativeSocket) {}

void StartPlainPair(PairLoop*, NativeSocket, NativeSocket, std::shared_ptr<PlainRelay>) {}

void EndPlainPairs(const std::shared_ptr<PlainRelay>& relay) {
  relay->stopped.store(true, std::memory_order_release);
}

void SetKeepAliveSweepForTesting(std::chrono::milliseconds) {}

}  // namespace gavo::proxy
