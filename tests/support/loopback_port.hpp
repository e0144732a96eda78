#pragma once
// A port on 127.0.0.1 where nothing listens right now: for a server a test is
// about to start, or for an address that must refuse connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ov::testing {

inline int unused_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

}  // namespace ov::testing
