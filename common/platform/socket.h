// What sockets need of the platform beyond Asio: kept from child programs from the moment they
// exist, a listener that can be stopped from another thread, and the process's open-file limit.
#pragma once
#include <cstdint>
#include <expected>

namespace platform {

// A socket's native handle: a descriptor on POSIX, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

// Keeps a socket from being inherited by the programs started later.
void keepFromChildren(NativeSocket socket);
// A new TCP socket of the address family (AF_INET, AF_INET6), kept from children from the start;
// the system's error number when it cannot be made.
std::expected<NativeSocket, int> newStreamSocket(int family);
// Waits for one connection on a listening socket; the new socket is kept from children.
std::expected<NativeSocket, int> acceptConnection(NativeSocket listener);
// Makes a blocking accept in another thread return, for good.
void stopAccepting(NativeSocket listener);
// Whether a listener sets SO_REUSEADDR, to take its port again while old connections linger.
// On Windows the option would let a second program take a port in use, so it stays off there.
bool reuseAddressForListeners();
// Sends the first keep-alive probe after that many seconds of silence and repeats it as often,
// where the system lets a program set that; elsewhere the system's own times stay.
void setKeepAliveTimes(NativeSocket socket, int seconds);
// Raises the soft limit of open files to the hard limit, where the system has one.
void raiseOpenFileLimit();

}  // namespace platform
