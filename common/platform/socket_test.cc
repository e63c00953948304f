#include "common/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Every socket made here, listening or accepted, is close-on-exec from the moment it is handed
// over, so no program started later holds the receiver's port or a connection.
TEST(Socket, NewAndAcceptedSocketsAreKeptFromChildren) {
  for (int family : {AF_INET, AF_INET6}) {
    auto made = platform::newStreamSocket(family);
    if (!made && family == AF_INET6) continue;  // a machine without IPv6
    ASSERT_TRUE(made) << made.error();
    int fd = static_cast<int>(*made);
    EXPECT_TRUE(closeOnExec(fd)) << family;
    ::close(fd);
  }

  int listener = static_cast<int>(*platform::newStreamSocket(AF_INET));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto accepted = platform::acceptConnection(static_cast<platform::NativeSocket>(listener));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(closeOnExec(static_cast<int>(*accepted)));
  ::close(static_cast<int>(*accepted));
  ::close(client);
  ::close(listener);
}

}  // namespace
