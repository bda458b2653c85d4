// LocationPickerController: the place picker's state. The user chooses a
// place by a search (the results of PlaceSearch; a lone result is taken at
// once), by a click on the map, or by the recent fix; "Set Location" hands
// the pin's coordinate and its name (a chosen result's, only while the pin
// has not moved since) to the section through selected(). The picker writes
// nothing itself. A search overtaken by a newer one is dropped when it
// answers.
//
// Opened for a task without a place, the camera follows the user's
// location (showPlace at once when there is a current fix, and again with
// each new one) until the pin is set or the user moves the map; the map
// marks the user's location whenever there is a current fix. Main thread
// only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "place_search.h"

namespace nimbrel::ui {

class LocationPickerController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(bool hasPin READ hasPin NOTIFY pinChanged)
  Q_PROPERTY(double pinLatitude READ pinLatitude NOTIFY pinChanged)
  Q_PROPERTY(double pinLongitude READ pinLongitude NOTIFY pinChanged)
  // The pin's title: the chosen result's name, or "Selected place".
  Q_PROPERTY(QString pinTitle READ pinTitle NOTIFY pinChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  // Each {name, subtitle, latitude, longitude}.
  Q_PROPERTY(QVariantList results READ results NOTIFY resultsChanged)
  Q_PROPERTY(bool canUseCurrentLocation READ canUseCurrentLocation NOTIFY fixChanged)
  // The user's current location (a fix under an hour old), for its mark.
  Q_PROPERTY(bool hasUserLocation READ canUseCurrentLocation NOTIFY fixChanged)
  Q_PROPERTY(double userLatitude READ userLatitude NOTIFY fixChanged)
  Q_PROPERTY(double userLongitude READ userLongitude NOTIFY fixChanged)
  Q_PROPERTY(bool following READ following NOTIFY followingChanged)

 public:
  explicit LocationPickerController(QObject* parent = nullptr);

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  // Which search to ask (default: PlaceSearch::shared()).
  void setPlaceSearch(PlaceSearch* search) { search_ = search; }

  bool hasPin() const { return picked_.has_value(); }
  double pinLatitude() const { return picked_ ? picked_->latitude : 0; }
  double pinLongitude() const { return picked_ ? picked_->longitude : 0; }
  QString pinTitle() const;
  const std::optional<QString>& pickedName() const { return pickedName_; }
  QString query() const { return query_; }
  void setQuery(const QString& q);
  QVariantList results() const;
  const QList<PlaceResult>& resultList() const { return results_; }
  bool canUseCurrentLocation() const;
  double userLatitude() const;
  double userLongitude() const;
  bool following() const { return following_; }

  // The picker opens: on the task's coordinate when it has one.
  Q_INVOKABLE void open(bool hasInitial, double latitude, double longitude);
  Q_INVOKABLE void search();
  Q_INVOKABLE void chooseResult(int index);
  // A click on the map at a coordinate.
  Q_INVOKABLE void placePin(double latitude, double longitude);
  Q_INVOKABLE void useCurrentLocation();
  // "Set Location": selected() when there is a pin.
  Q_INVOKABLE void confirm();
  // The user moved the map: the camera no longer follows the location.
  Q_INVOKABLE void stopFollowing();

 signals:
  void envChanged();
  void pinChanged();
  void queryChanged();
  void resultsChanged();
  void fixChanged();
  void followingChanged();
  // The map is to show a square of these metres around a coordinate.
  void showPlace(double latitude, double longitude, double metres);
  // name: a string, or undefined for none.
  void selected(double latitude, double longitude, const QVariant& name);

 private:
  // The location service's last fix, if there is one.
  std::optional<LocationFix> userLocation() const;
  void setPin(geo::Coordinate c, std::optional<QString> name);
  void applyResults(QList<PlaceResult> results);
  void setFollowing(bool on);
  void follow();

  QPointer<AppEnvironment> env_;
  QPointer<PlaceSearch> search_;
  std::optional<geo::Coordinate> picked_;
  std::optional<QString> pickedName_;
  QString query_;
  QList<PlaceResult> results_;
  Generation searches_;
  bool following_ = false;
  QMetaObject::Connection fixConn_;
};

}  // namespace nimbrel::ui
