#include "place_search.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <cmath>

#include "gazetteer.h"
#include "map_settings.h"
#include "map_tiles.h"

namespace nimbrel::ui {

namespace {

constexpr int kTimeoutMs = 10000;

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

// Runs fn with the reply's body, or with nothing when it failed; not at all
// once ctx is gone.
void get(QNetworkAccessManager* network, const QUrl& url, QObject* ctx,
         std::function<void(std::optional<QByteArray>)> fn) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, MapTiles::userAgent());
  request.setRawHeader("Accept-Language", QLocale().bcp47Name().toUtf8());
  request.setTransferTimeout(kTimeoutMs);
  QNetworkReply* reply = network->get(request);
  QPointer<QObject> guard(ctx);
  const bool hasCtx = ctx != nullptr;
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, guard, hasCtx, fn = std::move(fn)] {
    reply->deleteLater();
    if (hasCtx && !guard) return;
    if (reply->error() != QNetworkReply::NoError) return fn(std::nullopt);
    fn(reply->readAll());
  });
}

QString joined(const QStringList& parts) {
  QStringList out;
  for (const QString& p : parts) {
    if (!p.isEmpty() && !out.contains(p)) out << p;
  }
  return out.join(QStringLiteral(", "));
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
  get(network_, url, ctx, [query, done](std::optional<QByteArray> body) {
    if (!body) return done(searchOffline(query));
    QList<PlaceResult> out;
    const QJsonArray items = QJsonDocument::fromJson(*body).array();
    for (const QJsonValue& v : items) {
      const QJsonObject o = v.toObject();
      bool okLat = false, okLon = false;
      const double lat = o.value(QStringLiteral("lat")).toString().toDouble(&okLat);
      const double lon = o.value(QStringLiteral("lon")).toString().toDouble(&okLon);
      if (!okLat || !okLon || !std::isfinite(lat) || !std::isfinite(lon)) continue;
      const QString display = o.value(QStringLiteral("display_name")).toString();
      QString name = o.value(QStringLiteral("name")).toString();
      if (name.isEmpty()) name = display.section(QLatin1Char(','), 0, 0).trimmed();
      out.append({name, display, {lat, lon}});
    }
    done(out);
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
  get(network_, url, ctx, [c, done](std::optional<QByteArray> body) {
    if (!body) return done(reverseOffline(c));
    const QJsonObject o = QJsonDocument::fromJson(*body).object();
    if (o.isEmpty() || o.contains(QStringLiteral("error"))) return done(std::nullopt);
    const QJsonObject a = o.value(QStringLiteral("address")).toObject();
    QString locality;
    for (const char* key : {"city", "town", "village", "hamlet", "municipality"}) {
      locality = a.value(QLatin1String(key)).toString();
      if (!locality.isEmpty()) break;
    }
    done(joined({o.value(QStringLiteral("name")).toString(), locality, a.value(QStringLiteral("country")).toString()}));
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
