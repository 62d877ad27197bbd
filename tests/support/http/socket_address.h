// The socket address of a numeric host (an IPv4 or IPv6 literal) and a port, for the test
// clients that open their own sockets to keystrel's HTTP server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace keystrel::testing {

// Fills `addr` with host:port and returns its length; 0 when `host` is neither an IPv4 nor an
// IPv6 literal.
inline socklen_t NumericAddress(const std::string& host, int port, sockaddr_storage& addr) {
  addr = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    return sizeof *v4;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    return sizeof *v6;
  }
  return 0;
}

}  // namespace keystrel::testing
