/*
 * Runs one GET as a chain of replies that share a Transfer. readBounded fills it and starts the
 * deadline, send issues the request and connects the reply's signals, and an allowed redirect
 * calls send again with the same state but a fresh body. A reply that breaks a bound is aborted,
 * and its finished signal leads to the same handler as a normal end, which is where done is
 * called.
 */
#include "bounded_reply.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace nimbrel::ui {

namespace {

using Done = std::function<void(std::optional<QByteArray> body, const QString& cut)>;

// One transfer, along its redirects.
struct Transfer {
  QPointer<QNetworkAccessManager> network;
  QNetworkRequest request;
  qint64 maxBytes = 0;
  int deadlineMs = 0;
  QDeadlineTimer deadline;
  QString what;
  Done done;
  int redirects = 0;
};

// Where a redirect may lead from url: http or https, never from https down
// to http.
bool allowedRedirect(const QUrl& from, const QUrl& to) {
  if (!to.isValid()) return false;
  if (to.scheme() == QLatin1String("https")) return true;
  return to.scheme() == QLatin1String("http") && from.scheme() == QLatin1String("http");
}

void send(std::shared_ptr<Transfer> t) {
  QNetworkRequest request = t->request;
  // Makes the network layer finish a redirect as an ordinary reply, whose target the finished
  // handler reads.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = t->network->get(request);
  reply->setReadBufferSize(kReadAheadBytes);
  // The body as it arrives, and why the transfer was cut, if it was.
  auto body = std::make_shared<QByteArray>();
  auto cut = std::make_shared<QString>();
  auto cutWith = [reply, cut](const QString& why) {
    // The first reason stands. It is stored before abort, because abort emits finished and that
    // handler reads it.
    if (!cut->isEmpty()) return;
    *cut = why;
    reply->abort();
  };
  const qint64 maxBytes = t->maxBytes;
  auto overCap = [what = t->what, maxBytes] {
    return QStringLiteral("a %1 of more than %2 bytes").arg(what).arg(maxBytes);
  };
  // Each hop waits only for what the chain has left: with 10000 ms in all and 4000 used, the next
  // reply gets 6000. Having the reply as context drops the timer when the reply is deleted.
  QTimer::singleShot(std::max<qint64>(t->deadline.remainingTime(), 0), reply, [cutWith, t] {
    cutWith(QStringLiteral("no whole %1 within %2 ms").arg(t->what).arg(t->deadlineMs));
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cutWith, what = t->what, maxBytes] {
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && length > maxBytes) cutWith(QStringLiteral("a %1 of %2 bytes").arg(what).arg(length));
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, cutWith, overCap, maxBytes] {
    // Asks for one byte past the cap: with a cap of 100 and 60 held it reads at most 41, and a
    // size of 101 proves the overflow without storing more.
    body->append(reply->read(maxBytes + 1 - body->size()));
    if (body->size() > maxBytes) cutWith(overCap());
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, cut, overCap, t] {
    reply->deleteLater();
    if (cut->isEmpty() && reply->error() == QNetworkReply::NoError) {
      const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
      if (target.isValid()) {
        const QUrl from = reply->url();
        // A relative target is resolved against this hop's URL. The scheme check also uses this
        // hop, so a chain that has reached https cannot return to http later.
        const QUrl to = from.resolved(target.toUrl());
        if (++t->redirects > kMaxRedirects) {
          return t->done(std::nullopt, QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
        }
        if (!allowedRedirect(from, to)) {
          return t->done(std::nullopt, QStringLiteral("a redirect to %1").arg(to.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
        }
        if (!t->network || t->deadline.hasExpired()) {
          return t->done(std::nullopt, QStringLiteral("no whole %1 within %2 ms").arg(t->what).arg(t->deadlineMs));
        }
        t->request.setUrl(to);
        return send(t);
      }
      // Takes what is still unread when the reply finishes, under the same cap.
      if (body->size() <= t->maxBytes) body->append(reply->read(t->maxBytes + 1 - body->size()));
      if (body->size() <= t->maxBytes) return t->done(std::move(*body), QString());
      *cut = overCap();
    }
    t->done(std::nullopt, *cut);
  });
}

}  // namespace

void readBounded(QNetworkAccessManager* network, const QNetworkRequest& request, qint64 maxBytes, int deadlineMs,
                 const QString& what, Done done) {
  auto t = std::make_shared<Transfer>();
  t->network = network;
  t->request = request;
  t->maxBytes = maxBytes;
  t->deadlineMs = deadlineMs;
  t->deadline = QDeadlineTimer(deadlineMs);
  t->what = what;
  t->done = std::move(done);
  send(std::move(t));
}

}  // namespace nimbrel::ui
