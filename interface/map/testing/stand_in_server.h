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
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit StandInServer(Handler handler);
  // "http://127.0.0.1:<port>".
  QString base() const;
  const QList<Request>& requests() const { return requests_; }
  // Stops listening; later requests fail to connect.
  void stop();

  // A tile server's handler: every tile a 256-pixel PNG of one colour.
  static Handler tiles(QColor color);

 private:
  QTcpServer server_;
  Handler handler_;
  QList<Request> requests_;
  quint16 port_ = 0;
};

}  // namespace nimbrel::ui::testing
