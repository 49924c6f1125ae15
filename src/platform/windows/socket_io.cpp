/*
 * Adapts Winsock to the program's portable socket interface: polling one socket, moving bytes,
 * shutting down, closing and explaining a failed bind. The send and receive calls pass Winsock's
 * return value on unchanged, so the reason for a failure is found in the thread's last Winsock
 * error, which wouldBlock() and bindFailure() read. Ask them before another socket call on that
 * thread replaces the error.
 */
#include "platform/socket_io.hpp"

#include <winsock2.h>

#include <algorithm>

namespace inkfold::sockets {

const short kReadable = POLLIN;
const short kWritable = POLLOUT;
const short kBroken = POLLERR | POLLHUP | POLLNVAL;
const bool kCutWakesPoll = false;

// A negative result is a failure and 0 a timeout; a positive one is the revents mask, which can
// hold kBroken bits that were not requested.
int pollOne(Handle sock, short events, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), events, 0};
  int n = ::WSAPoll(&p, 1, timeoutMs);
  return n <= 0 ? n : p.revents;
}

std::ptrdiff_t sendSome(Handle sock, const char* data, std::size_t n) {
  // Winsock takes an int length, so one call is capped at 1 << 30 bytes; the caller must go by the
  // returned count.
  return ::send(static_cast<SOCKET>(sock), data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
}
std::ptrdiff_t recvSome(Handle sock, char* data, std::size_t n) {
  return ::recv(static_cast<SOCKET>(sock), data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
}
void cutSocket(Handle sock) { ::shutdown(static_cast<SOCKET>(sock), SD_BOTH); }
void closeSocket(Handle sock) { ::closesocket(static_cast<SOCKET>(sock)); }
bool interrupted() { return false; }
bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

void exclusiveAddress(Handle sock) {
  int yes = 1;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof(yes));
}

// With the error at zero, a later bindFailure() cannot report a stale code and falls through to
// "cannot bind".
void clearError() { ::WSASetLastError(0); }

std::string bindFailure() {
  // Winsock keeps its own error number (WSAEADDRINUSE for a second agent); errno stays 0.
  int wsa = ::WSAGetLastError();
  return wsa == WSAEADDRINUSE ? "address already in use"
         : wsa == WSAEACCES   ? "permission denied"
         : wsa != 0           ? "winsock error " + std::to_string(wsa)
                              : "cannot bind";
}

}  // namespace inkfold::sockets
