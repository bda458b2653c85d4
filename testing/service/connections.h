// Connections. The listener is cpp-httplib's server with one change: it
// serves each accepted connection itself (ServeConnection) so that it knows
// every open socket. Stop() can then end idle keep-alive connections at once
// instead of waiting out their time-out, and a fault can cut the very
// connection a request came on.
#pragma once

#include <httplib.h>

#include <mutex>
#include <unordered_set>

namespace nimbrel::testservice {

// cpp-httplib's server, serving each connection itself (see the top).
class Listener final : public httplib::Server {
 public:
  Listener();

  // Ends every open connection; connections accepted later end at once.
  void CloseConnections();

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::mutex connMu_;
  std::unordered_set<int> conns_;
  bool closing_ = false;
};

// Ends the current thread's connection (both directions) at once.
void CutConnection();

}  // namespace nimbrel::testservice
