#include <sys/resource.h>

#include "zum/proxy/platform.h"

namespace gavo::proxy {

void PrepareTCPListener(asio::ip::tcp::acceptor& listener, std::error_code& ec) {
  listener.set_option(asio::socket_base::reuse_address(true), ec);
}

void PrepareUDPListener(asio::ip::udp::socket&) {}

bool IsRefusal(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace gavo::proxy
