/*
 * Runs a small HTTP server on the loopback address that records requests and answers them through
 * a handler. Each connection gathers bytes until a blank line ends the request's header, then
 * passes the path and User-Agent on. A fixed answer goes out whole and leaves the connection open.
 * One with a more function is continued by a pump until that function returns an empty piece,
 * which closes the connection.
 */
#include "stand_in_server.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QTcpSocket>
#include <QTimer>

namespace nimbrel::ui::testing {

StandInServer::StandInServer(Handler handler) : handler_(std::move(handler)) {
  // No port is given, so the system picks a free one, which base() then reports.
  server_.listen(QHostAddress::LocalHost);
  port_ = server_.serverPort();
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      // Shared with the readyRead handler, so a header split over several reads is completed
      // there.
      auto buffer = std::make_shared<QByteArray>();
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed_; });
      connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        buffer->remove(0, end + 4);
        Request r;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.path = first.value(1);
        for (const QByteArray& l : lines) {
          if (l.toLower().startsWith("user-agent:")) r.userAgent = l.mid(11).trimmed();
        }
        requests_.append(r);
        const Answer a = handler_(r);
        QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: " + a.contentType + "\r\n";
        // A streamed body has no length known here; closing the connection marks its end, unless
        // extraHeaders declares one.
        if (!a.more) out += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
        out += a.cacheable ? "Cache-Control: max-age=3600\r\n" : "Cache-Control: no-store\r\n";
        out += a.extraHeaders;
        out += a.more ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        socket->write(out + a.body);
        if (!a.more) return;
        // The rest piece by piece, never more than 64 KB ahead of the reader.
        auto pump = [this, socket, more = a.more, paced = a.moreEveryMs > 0] {
          // A slow reader leaves bytes unsent and ends the loop; the next bytesWritten signal or
          // timer tick resumes it.
          while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 64 * 1024) {
            const QByteArray piece = more();
            if (piece.isEmpty()) {
              socket->disconnectFromHost();
              return;
            }
            socket->write(piece);
            moreSent_ += piece.size();
            if (paced) return;
          }
        };
        if (a.moreEveryMs > 0) {
          auto* timer = new QTimer(socket);
          connect(timer, &QTimer::timeout, socket, pump);
          timer->start(a.moreEveryMs);
        } else {
          connect(socket, &QTcpSocket::bytesWritten, socket, pump);
          pump();
        }
      });
    }
  });
}

QString StandInServer::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

// Ends listening only: connections already accepted stay open.
void StandInServer::stop() { server_.close(); }

StandInServer::Handler StandInServer::tiles(QColor color) {
  QImage image(256, 256, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // The image is encoded once, and every answer shares those bytes.
  return [png](const Request&) { return Answer{200, "image/png", png}; };
}

}  // namespace nimbrel::ui::testing
