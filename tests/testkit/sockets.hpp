// The few socket calls whose names or flags differ between POSIX and Winsock, for the test
// servers and the raw test client. Winsock itself is started by cpp-httplib's header.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace inkfold::testkit {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline constexpr int kShutdownBoth = SD_BOTH;
inline constexpr int kNoSignalFlag = 0;  // Winsock raises no signal on a closed peer
inline int closeSocket(SocketHandle s) { return ::closesocket(s); }
inline int pollSocket(SocketHandle s, short events, int timeoutMs) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, timeoutMs);
}
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
inline constexpr int kShutdownBoth = SHUT_RDWR;
inline constexpr int kNoSignalFlag = MSG_NOSIGNAL;
inline int closeSocket(SocketHandle s) { return ::close(s); }
inline int pollSocket(SocketHandle s, short events, int timeoutMs) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, timeoutMs);
}
#endif

}  // namespace inkfold::testkit
