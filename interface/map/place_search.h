// PlaceSearch: finding places by name and naming a coordinate, behind one
// small interface. Online through a place-search service that speaks the
// Nominatim API ("search" and "reverse" with format=jsonv2), whose address
// is a setting; offline, and whenever the service is not set or fails, from
// the gazetteer shipped with the app, so that "Berlin" finds Berlin and a
// coordinate in it is named "Berlin, Germany" with no network.
//
// The service's replies are outside input: each request is cut when its
// body passes PlaceReply::kMaxBytes, when nothing arrives for a while and
// when the whole request outlasts its deadline (a cut request answers as a
// failed one: from the gazetteer), and the reply is read by PlaceReply,
// which keeps the results asked for and cuts over-long names.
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
#include "place_reply.h"

class QNetworkAccessManager;

namespace nimbrel::ui {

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
  // A request is cut after this long in all (tests set a shorter one).
  static constexpr int kDeadlineMs = 20000;
  void setDeadline(int ms) { deadlineMs_ = ms; }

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
  int deadlineMs_ = kDeadlineMs;
};

}  // namespace nimbrel::ui
