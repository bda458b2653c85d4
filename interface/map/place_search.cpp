#include "place_search.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <algorithm>

#include "bounded_reply.h"
#include "gazetteer.h"
#include "map_settings.h"
#include "map_tiles.h"

namespace nimbrel::ui {

namespace {

Q_LOGGING_CATEGORY(lcPlaces, "nimbrel.map.places")

// A request is cut after this long without a byte (and after the search's
// deadline in all: a server that trickles a byte every few seconds).
constexpr int kIdleTimeoutMs = 10000;

// The service's address of an endpoint, or an invalid one.
QUrl endpoint(const QString& base, const QString& path, const QUrlQuery& query) {
  QUrl url(base);
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
    return {};
  }
  QString p = url.path();
  if (!p.endsWith(QLatin1Char('/'))) p += QLatin1Char('/');
  url.setPath(p + path);
  url.setQuery(query);
  return url;
}

// Runs fn with the reply's body, or with nothing when it failed or was cut
// (a body over PlaceReply::kMaxBytes, or past the deadline); not at all
// once ctx is gone.
void get(QNetworkAccessManager* network, const QUrl& url, int deadlineMs, QObject* ctx,
         std::function<void(std::optional<QByteArray>)> fn) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, MapTiles::userAgent());
  request.setRawHeader("Accept-Language", QLocale().bcp47Name().toUtf8());
  request.setTransferTimeout(std::min(kIdleTimeoutMs, deadlineMs));
  QPointer<QObject> guard(ctx);
  const bool hasCtx = ctx != nullptr;
  readBounded(network, request, PlaceReply::kMaxBytes, deadlineMs, QStringLiteral("reply"),
              [path = url.path(), guard, hasCtx, fn = std::move(fn)](std::optional<QByteArray> body,
                                                                      const QString& cut) {
                if (!cut.isEmpty()) qCWarning(lcPlaces).noquote() << "place service reply" << path << "refused:" << cut;
                if (hasCtx && !guard) return;
                fn(std::move(body));
              });
}

}  // namespace

QString PlaceSearch::defaultServiceUrl() { return QStringLiteral("https://nominatim.openstreetmap.org/"); }

QString PlaceSearch::configuredServiceUrl() {
  return mapSetting(QStringLiteral("places/url"), defaultServiceUrl());
}

PlaceSearch* PlaceSearch::shared() {
  static PlaceSearch* const search = new PlaceSearch(configuredServiceUrl(), QCoreApplication::instance());
  return search;
}

PlaceSearch::PlaceSearch(const QString& serviceUrl, QObject* parent)
    : QObject(parent), network_(new QNetworkAccessManager(this)), serviceUrl_(serviceUrl) {}

QList<PlaceResult> PlaceSearch::searchOffline(const QString& query) {
  QList<PlaceResult> out;
  for (const GazetteerPlace& p : Gazetteer::world().search(query, kResults)) {
    out.append({p.name, p.title(), p.coordinate});
  }
  return out;
}

std::optional<QString> PlaceSearch::reverseOffline(geo::Coordinate c) {
  if (const std::optional<GazetteerPlace> p = Gazetteer::world().nearest(c)) return p->title();
  return std::nullopt;
}

void PlaceSearch::search(const QString& query, QObject* ctx, std::function<void(QList<PlaceResult>)> done) {
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("q"), query);
  q.addQueryItem(QStringLiteral("format"), QStringLiteral("jsonv2"));
  q.addQueryItem(QStringLiteral("limit"), QString::number(kResults));
  const QUrl url = query.trimmed().isEmpty() ? QUrl() : endpoint(serviceUrl_, QStringLiteral("search"), q);
  if (!url.isValid()) {
    // Answered like a reply, on a later turn of the event loop.
    QPointer<QObject> guard(ctx);
    QMetaObject::invokeMethod(
        this, [guard, hasCtx = ctx != nullptr, query, done] {
          if (!hasCtx || guard) done(searchOffline(query));
        },
        Qt::QueuedConnection);
    return;
  }
  get(network_, url, deadlineMs_, ctx, [query, done](std::optional<QByteArray> body) {
    if (!body) return done(searchOffline(query));
    // Bounded: a reply of at most PlaceReply::kMaxBytes, and only the
    // results asked for are kept.
    done(PlaceReply::search(*body, kResults));
  });
}

void PlaceSearch::reverse(geo::Coordinate c, QObject* ctx, std::function<void(std::optional<QString>)> done) {
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("lat"), QString::number(c.latitude, 'f', 6));
  q.addQueryItem(QStringLiteral("lon"), QString::number(c.longitude, 'f', 6));
  q.addQueryItem(QStringLiteral("format"), QStringLiteral("jsonv2"));
  const QUrl url = endpoint(serviceUrl_, QStringLiteral("reverse"), q);
  if (!url.isValid()) {
    QPointer<QObject> guard(ctx);
    QMetaObject::invokeMethod(
        this, [guard, hasCtx = ctx != nullptr, c, done] {
          if (!hasCtx || guard) done(reverseOffline(c));
        },
        Qt::QueuedConnection);
    return;
  }
  get(network_, url, deadlineMs_, ctx, [c, done](std::optional<QByteArray> body) {
    if (!body) return done(reverseOffline(c));
    done(PlaceReply::reverse(*body));
  });
}

}  // namespace nimbrel::ui

#include "environment/platform_services.h"
#include "map/place_names.h"

namespace nimbrel::ui {

void attachPlaceNames(LocationProvider* location) {
  location->setReverseGeocoder([](double latitude, double longitude, QObject* ctx, LocationProvider::PlaceNameDone done) {
    PlaceSearch::shared()->reverse({latitude, longitude}, ctx, std::move(done));
  });
}

}  // namespace nimbrel::ui
