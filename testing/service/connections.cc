// The listener's own connection handling: a buffered socket stream, the
// set of open connections, and cutting the current one.
#include "connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace nimbrel::testservice {
namespace {

thread_local int tConnection = -1;  // the socket the current thread serves

// A buffered socket stream for httplib's request processing, with the
// server's read and write time-outs.
class ConnStream final : public httplib::Stream {
 public:
  // The descriptor is borrowed: this class has no destructor and never closes it, so
  // process_and_close_socket must.
  ConnStream(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

  // Bytes already in buf_ count as readable without a poll, because the kernel no longer holds
  // them and poll would not report them.
  bool is_readable() const override { return off_ < len_ || wait(POLLIN, readMs_); }
  bool is_writable() const override { return wait(POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait(POLLIN, readMs_)) return -1;
    // The buffer is empty here, so a large read goes straight to the caller's memory. A smaller
    // one fills buf_ first: asked for 10 bytes with 300 received, it sets len_ to 300 and off_ to
    // 10, and the next call takes from the other 290.
    if (size >= sizeof(buf_)) return recvSome(ptr, size);
    ssize_t n = recvSome(buf_, sizeof(buf_));
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    off_ = std::min(size, len_);
    memcpy(ptr, buf_, off_);
    return static_cast<ssize_t>(off_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, writeMs_)) return -1;
    for (;;) {
      // One send may take only part of the data; the count goes back to the caller. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Whether the peer has sent nothing and closed nothing within ms.
  bool waitRequest(int ms) const { return off_ < len_ || wait(POLLIN, ms); }

 private:
  bool wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      // A hang-up or error also counts as ready, so that the recv or send that follows reports it.
      return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
  }
  ssize_t recvSome(char* p, size_t n) {
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    int r = remote ? getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                   : getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof(buf));
      port = ntohs(in->sin6_port);
    }
    ip = buf;
  }

  int fd_;
  int readMs_, writeMs_;
  char buf_[64 * 1024];
  size_t off_ = 0, len_ = 0;
};

}  // namespace

Listener::Listener() {
  set_read_timeout(60);
  set_write_timeout(60);
  set_keep_alive_timeout(5);
  set_keep_alive_max_count(1000);
}

void Listener::CloseConnections() {
  std::lock_guard<std::mutex> l(connMu_);
  // Set under the same lock that guards the insert in process_and_close_socket, so a connection is
  // either in conns_ and shut down here or refused there. The descriptors are only shut down,
  // which wakes their threads; each thread closes its own.
  closing_ = true;
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
}

bool Listener::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard<std::mutex> l(connMu_);
    if (closing_) {
      ::close(sock);
      return false;
    }
    conns_.insert(sock);
  }
  tConnection = sock;
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ConnStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000), static_cast<int>(write_timeout_sec_ * 1000));
  bool ret = false;
  const std::function<void(httplib::Request&)> noSetup;
  // On the last permitted request, left == 1 tells process_request to end the connection. An
  // invalid svr_sock_ ends the loop between requests.
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!strm.waitRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
    bool closed = false;
    ret = process_request(strm, left == 1, closed, noSetup);
    if (!ret || closed) break;
  }
  tConnection = -1;
  {
    // The socket leaves the set before it is closed; otherwise CloseConnections could shut down a
    // new connection that was given the same number.
    std::lock_guard<std::mutex> l(connMu_);
    conns_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

// Does nothing on a thread that serves no connection. The descriptor stays open until
// process_and_close_socket closes it.
void CutConnection() {
  if (tConnection >= 0) ::shutdown(tConnection, SHUT_RDWR);
}

}  // namespace nimbrel::testservice
