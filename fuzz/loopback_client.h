// The client side of a loopback TCP connection for the fuzz targets that feed a server socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A connected descriptor to 127.0.0.1:`port`; aborts when the connect fails. libFuzzer's timeout
// alarm can interrupt a blocking connect, which then completes on its own: that is waited for.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  int error = errno;
  if (error == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    socklen_t length = sizeof error;
    if (::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0)
      return fd;
  }
  std::fprintf(stderr, "fuzz: loopback connect: %s\n", std::strerror(error));
  std::abort();
}

// Closes with a reset: thousands of connections a second in TIME_WAIT would use up the
// ephemeral ports.
inline void close_loopback(int fd) {
  linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}
