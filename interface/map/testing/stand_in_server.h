// A small local HTTP server for the map's tests, so that they never reach
// the internet: it stands in for the tile server and the place-search
// service. Each GET goes to the test's handler, which answers with a status,
// a content type and a body; the server keeps the requests it saw. Main
// thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace nimbrel::ui::testing {

// For tests of hostile answers: what the kernel may hold of one loopback
// connection that the reader has stopped draining (its receive buffer grows
// to net.ipv4.tcp_rmem's 32 MB here, the send side to 4 MB), with room to
// spare; and the most the app itself may gain meanwhile.
inline constexpr qint64 kSocketBuffers = 48LL * 1024 * 1024;
inline constexpr long kHeldKiB = 24L * 1024;

class StandInServer : public QObject {
 public:
  struct Request {
    QByteArray path;  // with its query
    QByteArray userAgent;
  };
  struct Answer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    // Sent after the body while the client reads, one piece at a time (a
    // pause of moreEveryMs between pieces, none: as fast as it reads);
    // an empty piece ends the answer. Such an answer has no Content-Length
    // (unless the extra headers give one) and closes the connection at its end.
    std::function<QByteArray()> more = {};
    int moreEveryMs = 0;
    // Raw header lines, each ending in "\r\n".
    QByteArray extraHeaders = {};
    // May be kept in a cache (an hour) instead of "no-store".
    bool cacheable = false;
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit StandInServer(Handler handler);
  // "http://127.0.0.1:<port>".
  QString base() const;
  const QList<Request>& requests() const { return requests_; }
  // The bytes of the "more" pieces sent so far, and the connections that
  // have closed.
  qint64 moreSent() const { return moreSent_; }
  int closed() const { return closed_; }
  // Stops listening; later requests fail to connect.
  void stop();

  // A tile server's handler: every tile a 256-pixel PNG of one colour.
  static Handler tiles(QColor color);

 private:
  QTcpServer server_;
  Handler handler_;
  QList<Request> requests_;
  quint16 port_ = 0;
  qint64 moreSent_ = 0;
  int closed_ = 0;
};

}  // namespace nimbrel::ui::testing
