// The few socket calls whose names or flags differ between POSIX and Winsock, for the test
// servers, the fault proxy and the raw test clients.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <cstdint>

namespace inkfold::testkit {

#ifdef _WIN32
using SocketHandle = SOCKET;
using PollEntry = WSAPOLLFD;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline constexpr int kShutdownBoth = SD_BOTH;
inline constexpr int kNoSignalFlag = 0;  // Winsock raises no signal on a closed peer
// Winsock has no per-call flag: sockets that must not block are made non-blocking (setNonBlocking).
inline constexpr int kDontWaitFlag = 0;
inline int closeSocket(SocketHandle s) { return ::closesocket(s); }
inline int pollSockets(PollEntry* p, size_t n, int timeoutMs) {
  return ::WSAPoll(p, static_cast<ULONG>(n), timeoutMs);
}
// Winsock is started by cpp-httplib's header in the test binary; code that opens sockets before
// any test server exists starts it too (the count is kept per process, so once is enough).
inline void startSockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline bool setNonBlocking(SocketHandle s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
// Sockets are inheritable by default on Windows: a child started by a test must not keep a
// test's connection open.
inline void keepFromChildren(SocketHandle s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}
// The last call on a non-blocking socket found nothing to do now.
inline bool lastCallWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
inline bool lastCallInterrupted() { return ::WSAGetLastError() == WSAEINTR; }
#else
using SocketHandle = int;
using PollEntry = pollfd;
inline constexpr SocketHandle kNoSocket = -1;
inline constexpr int kShutdownBoth = SHUT_RDWR;
inline constexpr int kNoSignalFlag = MSG_NOSIGNAL;
inline constexpr int kDontWaitFlag = MSG_DONTWAIT;
inline int closeSocket(SocketHandle s) { return ::close(s); }
inline int pollSockets(PollEntry* p, size_t n, int timeoutMs) {
  return ::poll(p, static_cast<nfds_t>(n), timeoutMs);
}
inline void startSockets() {}
inline bool setNonBlocking(SocketHandle) { return true; }  // calls pass kDontWaitFlag instead
inline void keepFromChildren(SocketHandle) {}                // sockets are made close-on-exec
inline bool lastCallWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
inline bool lastCallInterrupted() { return errno == EINTR; }
#endif

inline int pollSocket(SocketHandle s, short events, int timeoutMs) {
  PollEntry p{};
  p.fd = s;
  p.events = events;
  return pollSockets(&p, 1, timeoutMs);
}

// A new TCP socket, close-on-exec (not inherited by children on Windows); kNoSocket on failure.
inline SocketHandle openTcpSocket() {
  startSockets();
#ifdef _WIN32
  SocketHandle s = ::socket(AF_INET, SOCK_STREAM, 0);
#else
  SocketHandle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (s != kNoSocket) keepFromChildren(s);
  return s;
}

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket connected to 127.0.0.1:`port`, or kNoSocket.
inline SocketHandle connectLoopback(int port) {
  SocketHandle s = openTcpSocket();
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closeSocket(s);
    return kNoSocket;
  }
  return s;
}

inline void setNoDelay(SocketHandle s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// send and recv with the length type each system takes.
inline long sendSome(SocketHandle s, const char* data, size_t size, int flags) {
  return static_cast<long>(::send(s, data, static_cast<int>(size), flags));
}
inline long recvSome(SocketHandle s, char* data, size_t size) {
  return static_cast<long>(::recv(s, data, static_cast<int>(size), 0));
}

}  // namespace inkfold::testkit
