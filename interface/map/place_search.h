// PlaceSearch: finding places by name and naming a coordinate, behind one
// small interface. Online through a place-search service that speaks the
// Nominatim API ("search" and "reverse" with format=jsonv2), whose address
// is a setting; offline, and whenever the service is not set or fails, from
// the gazetteer shipped with the app, so that "Berlin" finds Berlin and a
// coordinate in it is named "Berlin, Germany" with no network.
//
// Each call answers once, on the main thread, unless ctx is gone by then.
// Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "geo.h"

class QNetworkAccessManager;

namespace nimbrel::ui {

struct PlaceResult {
  QString name;      // "Berlin"
  QString subtitle;  // "Berlin, Germany", or the service's full address
  geo::Coordinate coordinate;
  friend bool operator==(const PlaceResult&, const PlaceResult&) = default;
};

class PlaceSearch : public QObject {
  Q_OBJECT

 public:
  static constexpr int kResults = 10;

  // The public default: OpenStreetMap's Nominatim (its use asks for a
  // User-Agent that names the app and at most a request a second, which a
  // person typing does not exceed).
  static QString defaultServiceUrl();
  // "places/url" of nimbrel/map.conf in the user's configuration folder,
  // else the default; empty: offline only.
  static QString configuredServiceUrl();
  // The app's one instance, on the configured service.
  static PlaceSearch* shared();

  explicit PlaceSearch(const QString& serviceUrl, QObject* parent = nullptr);
  QString serviceUrl() const { return serviceUrl_; }
  void setServiceUrl(const QString& url) { serviceUrl_ = url; }

  // The places that match query, best first; the empty list when nothing
  // matches.
  virtual void search(const QString& query, QObject* ctx, std::function<void(QList<PlaceResult>)> done);
  // The place text of a coordinate: the service's place name, locality and
  // country (those present, joined by ", "), or the nearest town of the
  // gazetteer; none when neither knows the place.
  virtual void reverse(geo::Coordinate c, QObject* ctx, std::function<void(std::optional<QString>)> done);

  // The offline answers alone.
  static QList<PlaceResult> searchOffline(const QString& query);
  static std::optional<QString> reverseOffline(geo::Coordinate c);

 private:
  QNetworkAccessManager* network_;
  QString serviceUrl_;
};

}  // namespace nimbrel::ui
