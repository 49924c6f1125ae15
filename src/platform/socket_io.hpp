// The few socket calls the local servers make themselves, alike over POSIX sockets and Winsock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inkfold::sockets {

#ifdef _WIN32
using Handle = std::uintptr_t;  // SOCKET
#else
using Handle = int;
#endif

// The poll events asked for and seen.
extern const short kReadable;
extern const short kWritable;
extern const short kBroken;  // error, hang-up or a handle that is no socket

// Whether cutting a socket wakes a poll on it in another thread at once: on Linux it does; a
// Windows wait is not certain to (under Wine it does not), so a waiter there also looks at its
// stop flag now and then.
extern const bool kCutWakesPoll;

// The events seen on `sock` within `timeoutMs` (-1: no limit), 0 on time-out, -1 on error.
int pollOne(Handle sock, short events, int timeoutMs);
// At most `n` bytes sent or received; -1 on error (a broken connection raises no signal).
std::ptrdiff_t sendSome(Handle sock, const char* data, std::size_t n);
std::ptrdiff_t recvSome(Handle sock, char* data, std::size_t n);
// Ends both directions (wakes a blocked reader) and closes.
void cutSocket(Handle sock);
void closeSocket(Handle sock);
// Whether the last failed call was interrupted by a signal, or would have blocked.
bool interrupted();
bool wouldBlock();
// The listener owns its address alone: no second agent can bind the same port (POSIX:
// SO_REUSEADDR rather than SO_REUSEPORT, so a restart still binds while old connections linger;
// Windows: SO_EXCLUSIVEADDRUSE).
void exclusiveAddress(Handle sock);
// Clears the error number, and after a failed bind says why in lower case ("address already in
// use"; "cannot bind" when the system said nothing).
void clearError();
std::string bindFailure();

}  // namespace inkfold::sockets
