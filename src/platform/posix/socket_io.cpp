/*
 * Wraps the POSIX socket calls one to one and leaves the cause of a failure in errno. A caller
 * therefore asks interrupted() or wouldBlock() straight after the failed call, before another call
 * can overwrite it.
 */
#include "platform/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace inkfold::sockets {

const short kReadable = POLLIN;
const short kWritable = POLLOUT;
const short kBroken = POLLERR | POLLHUP | POLLNVAL;
const bool kCutWakesPoll = true;

// Negative means poll failed and 0 that the time ran out. Otherwise the result is the ready bits,
// which can include those of kBroken even when `events` did not ask for them.
int pollOne(Handle sock, short events, int timeoutMs) {
  pollfd p{sock, events, 0};
  int n = ::poll(&p, 1, timeoutMs);
  return n <= 0 ? n : p.revents;
}

// Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, whose default
// action ends the process.
std::ptrdiff_t sendSome(Handle sock, const char* data, std::size_t n) { return ::send(sock, data, n, MSG_NOSIGNAL); }
std::ptrdiff_t recvSome(Handle sock, char* data, std::size_t n) { return ::recv(sock, data, n, 0); }
// The descriptor stays open after this, so its number cannot be reused until closeSocket.
void cutSocket(Handle sock) { ::shutdown(sock, SHUT_RDWR); }
void closeSocket(Handle sock) { ::close(sock); }
bool interrupted() { return errno == EINTR; }
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void exclusiveAddress(Handle sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void clearError() { errno = 0; }

// Reads errno first, before building the string can change it; 0, as clearError leaves it, gives
// "cannot bind".
std::string bindFailure() {
  int err = errno;
  std::string reason = err != 0 ? std::strerror(err) : "cannot bind";
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace inkfold::sockets
