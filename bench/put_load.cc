// A small HTTP/1.1 load client for bench/ingest: sends one body (a file read into memory) to every
// path read from standard input, with a fixed number of keep-alive connections each carrying one
// request at a time, and prints how many answers each status got ("204 256"). It stays out of the
// way of what it measures: no parsing beyond the status line and Content-Length, no copies of the
// body. Used against the receiver and nginx alike. A line "PATH<TAB>LENGTH" sends only the first
// LENGTH bytes of the body to that path, so that many files can differ in size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Shared {
  std::string host;
  int port = 0;
  std::string method;
  std::string body;
  std::vector<std::string> paths;
  std::vector<size_t> lengths;
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards statuses and failed
  std::map<int, int> statuses;
  bool failed = false;
};

int connectTo(const Shared& s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  ::inet_pton(AF_INET, s.host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, iovec* iov, int n) {
  while (n > 0) {
    ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    while (n > 0 && static_cast<size_t>(w) >= iov->iov_len) {
      w -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + w;
      iov->iov_len -= static_cast<size_t>(w);
    }
  }
  return true;
}

// Reads one answer; returns its status, or -1. Sets close when the server will not keep the
// connection.
int readAnswer(int fd, bool& close) {
  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return -1;
    in.append(buf, static_cast<size_t>(r));
  }
  int status = std::atoi(in.c_str() + in.find(' ') + 1);
  std::string head = in.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t length = 0;
  if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
  close = head.find("\r\nconnection: close") != std::string::npos;
  size_t have = in.size() - end - 4;
  while (have < length) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, length - have));
    if (r <= 0) return -1;
    have += static_cast<size_t>(r);
  }
  return status;
}

void worker(Shared& s) {
  int fd = -1;
  for (;;) {
    size_t i = s.next.fetch_add(1);
    if (i >= s.paths.size()) break;
    if (fd < 0) fd = connectTo(s);
    size_t length = std::min(s.lengths[i], s.body.size());
    std::string head = s.method + " " + s.paths[i] + " HTTP/1.1\r\nHost: " + s.host + ":" + std::to_string(s.port) +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    iovec iov[2] = {{head.data(), head.size()}, {s.body.data(), length}};
    bool close = false;
    int status = fd < 0 || !sendAll(fd, iov, 2) ? -1 : readAnswer(fd, close);
    std::lock_guard lock(s.mu);
    if (status < 0) {
      s.failed = true;
      std::fprintf(stderr, "put_load: %s: connection failed\n", s.paths[i].c_str());
    }
    s.statuses[status]++;
    if (status < 0 || close) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: put_load HOST PORT METHOD BODYFILE CONNECTIONS < paths\n");
    return 2;
  }
  Shared s;
  s.host = argv[1];
  s.port = std::atoi(argv[2]);
  s.method = argv[3];
  std::ifstream f(argv[4], std::ios::binary);
  s.body.assign(std::istreambuf_iterator<char>(f), {});
  int connections = std::atoi(argv[5]);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    s.lengths.push_back(tab == std::string::npos ? s.body.size() : std::strtoul(line.c_str() + tab + 1, nullptr, 10));
    s.paths.push_back(line.substr(0, tab));
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) threads.emplace_back(worker, std::ref(s));
  for (auto& t : threads) t.join();
  for (const auto& [status, n] : s.statuses) std::printf("%d %d\n", status, n);
  return s.failed ? 1 : 0;
}
