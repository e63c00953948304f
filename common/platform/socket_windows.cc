/*
 * Socket helpers for Windows, where sockets are kept from children by clearing their handle's
 * inherit flag. There is no keep-alive timing or open-file limit to set here.
 */
#include <winsock2.h>
#include <windows.h>

#include "common/platform/socket.h"

namespace platform {

void keepFromChildren(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

std::expected<NativeSocket, int> newStreamSocket(int family) {
  // Overlapped, as Asio's sockets are on Windows.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // WSAEINVAL is taken to mean the no-inherit flag is unknown, so the socket is made without it
  // and marked afterwards.
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 lack the flag: the handle is made not inheritable just after.
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) keepFromChildren(static_cast<NativeSocket>(s));
  }
  if (s == INVALID_SOCKET) return std::unexpected(::WSAGetLastError());
  return static_cast<NativeSocket>(s);
}

std::expected<NativeSocket, int> acceptConnection(NativeSocket listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(::WSAGetLastError());
  // The accepted socket is marked right after accept returns, as no flag here does that during the
  // call.
  keepFromChildren(static_cast<NativeSocket>(s));
  return static_cast<NativeSocket>(s);
}

// Closing the socket wakes a blocked accept and also ends the listener, so it cannot listen again.
void stopAccepting(NativeSocket listener) { ::closesocket(static_cast<SOCKET>(listener)); }

bool reuseAddressForListeners() { return false; }

// Does nothing here, so the system's default keep-alive times stay.
void setKeepAliveTimes(NativeSocket, int) {}

void raiseOpenFileLimit() {}

}  // namespace platform
