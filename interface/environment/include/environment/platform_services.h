// Seams for the platform services that AppEnvironment drives and that come
// with later parts of the interface: the location provider and the search
// index of tasks. Until one is set, AppEnvironment drives nothing there.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace nimbrel::ui {

// A position of the user's.
struct LocationFix {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

// A location the platform reported: the position and when it was taken.
struct ReportedLocation {
  LocationFix fix;
  QDateTime timestamp;
};

// The user's location, for new tasks when "attachLocation" is on, and the
// place names of coordinates. Main thread only.
class LocationProvider : public QObject {
  Q_OBJECT

 public:
  // Names a coordinate (a reverse geocoding): done gets the place text,
  // possibly empty, or none when nothing was found or the lookup failed;
  // it is not called once ctx is gone.
  using PlaceNameDone = std::function<void(std::optional<QString>)>;
  using ReverseGeocoder = std::function<void(double latitude, double longitude, QObject* ctx, PlaceNameDone done)>;

  // A location gives a fix while it is younger than this (an hour: one
  // exactly an hour old is too old).
  static constexpr qint64 kFixAgeLimitMs = 3600 * 1000;

  virtual ~LocationProvider() = default;
  // The position of the last location while it is less than an hour old,
  // its age taken now; none otherwise, also before the first location.
  std::optional<LocationFix> currentFix() const {
    const std::optional<ReportedLocation> last = lastLocation();
    if (!last || last->timestamp.msecsTo(now()) >= kFixAgeLimitMs) return std::nullopt;
    return last->fix;
  }
  // The newest location the platform reported; none before the first.
  virtual std::optional<ReportedLocation> lastLocation() const { return std::nullopt; }
  // Whether the app may have the location, as the platform numbers it: 0 not
  // decided yet, 1 restricted, 2 denied, 3 allowed always, 4 allowed while in use.
  virtual int authorization() const { return 0; }
  static constexpr int kAuthorizationDenied = 2;
  // Asks for access when it was never asked, starts updates when granted.
  virtual void applyRule() = 0;
  virtual void stopUpdating() = 0;
  // What the platform's report of the access does, whenever the access
  // changes: when the app may have the location (3), updates start,
  // whatever "attachLocation" says, so that the current location is there
  // for the places that offer it; nothing is asked. Access is only ever
  // granted after the rule asked for it.
  virtual void startIfAllowed() {}

  // What names places (set by the app; none: places have no names).
  void setReverseGeocoder(ReverseGeocoder geocoder) { geocoder_ = std::move(geocoder); }
  // The place name of a coordinate. Names found are kept for the whole run
  // under the coordinate to four decimals ("%.4f,%.4f"), so a place asked
  // for again is answered at once; an empty name or none is not kept.
  void placeName(double latitude, double longitude, QObject* ctx, PlaceNameDone done);
  static QString placeKey(double latitude, double longitude);

 signals:
  // A new location arrived (one equal to the last changes nothing).
  void lastLocationChanged();
  void authorizationChanged();

 protected:
  virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }

 private:
  ReverseGeocoder geocoder_;
};

// The desktop search index of tasks.
class SearchIndex {
 public:
  virtual ~SearchIndex() = default;
  // Restarts the catch-up's wait (it indexes what changed since its cursor).
  virtual void restartIndexing() = 0;
  // Forgets the cursor, so the next catch-up indexes every task again.
  virtual void resetCursor() = 0;
  // Removes every task of the app from the index.
  virtual void deleteAll() = 0;
};

}  // namespace nimbrel::ui
