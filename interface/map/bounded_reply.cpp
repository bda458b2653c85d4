#include "bounded_reply.h"

#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace nimbrel::ui {

void readBounded(QNetworkReply* reply, qint64 maxBytes, int deadlineMs, const QString& what,
                 std::function<void(std::optional<QByteArray> body, const QString& cut)> done) {
  reply->setReadBufferSize(kReadAheadBytes);
  // The body as it arrives, and why the transfer was cut, if it was.
  auto body = std::make_shared<QByteArray>();
  auto cut = std::make_shared<QString>();
  auto cutWith = [reply, cut](const QString& why) {
    if (!cut->isEmpty()) return;
    *cut = why;
    reply->abort();
  };
  auto overCap = [what, maxBytes] { return QStringLiteral("a %1 of more than %2 bytes").arg(what).arg(maxBytes); };
  QTimer::singleShot(deadlineMs, reply, [cutWith, what, deadlineMs] {
    cutWith(QStringLiteral("no whole %1 within %2 ms").arg(what).arg(deadlineMs));
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cutWith, what, maxBytes] {
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && length > maxBytes) cutWith(QStringLiteral("a %1 of %2 bytes").arg(what).arg(length));
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, cutWith, overCap, maxBytes] {
    body->append(reply->read(maxBytes + 1 - body->size()));
    if (body->size() > maxBytes) cutWith(overCap());
  });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [reply, body, cut, overCap, maxBytes, done = std::move(done)] {
                     reply->deleteLater();
                     if (cut->isEmpty() && reply->error() == QNetworkReply::NoError) {
                       if (body->size() <= maxBytes) body->append(reply->read(maxBytes + 1 - body->size()));
                       if (body->size() <= maxBytes) return done(std::move(*body), QString());
                       *cut = overCap();
                     }
                     done(std::nullopt, *cut);
                   });
}

}  // namespace nimbrel::ui
