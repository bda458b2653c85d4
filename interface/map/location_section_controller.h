// LocationSectionController: the "Location" section of the task editor. It
// shows where a task takes place and gives it a place: the user's recent
// fix ("Use Current Location"), a place chosen in the picker, or none
// ("Remove"). It edits the editor's draft (the properties location,
// latitude, longitude and altitude of the editor it is given) and calls the
// editor's commit() once after each change; it sends no request itself.
//
// For a task with coordinates and no place text it asks the location
// provider for a place name, shown and never stored; a lookup for
// coordinates that have since changed is dropped. A task has coordinates
// unless its latitude and longitude are both exactly 0 (NaN counts as not 0).
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "url_handlers.h"

namespace nimbrel::ui {

class LocationSectionController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The task editor: its draft's place and its commit().
  Q_PROPERTY(QObject* editor READ editor WRITE setEditor NOTIFY editorChanged)
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(bool hasCoordinates READ hasCoordinates NOTIFY placeChanged)
  Q_PROPERTY(double latitude READ latitude NOTIFY placeChanged)
  Q_PROPERTY(double longitude READ longitude NOTIFY placeChanged)
  // The place's text and the task's name, as far as a view shows them
  // (records/shown_text.h).
  Q_PROPERTY(QString placeText READ placeText NOTIFY placeChanged)
  Q_PROPERTY(QString taskName READ taskName NOTIFY placeChanged)
  // "Use Current Location" is offered: a fix under an hour old.
  Q_PROPERTY(bool canUseCurrentLocation READ canUseCurrentLocation NOTIFY fixChanged)

 public:
  explicit LocationSectionController(QObject* parent = nullptr);

  static bool hasCoordinates(double latitude, double longitude) { return latitude != 0 || longitude != 0; }
  // The task's place text; else the looked-up name (even an empty one);
  // else the coordinates as "%.5f, %.5f".
  static QString placeText(const QString& location, const std::optional<QString>& address, double latitude,
                           double longitude);
  // A "geo:" address for the desktop's map handler, and the web map used
  // when there is none.
  static QUrl geoUrl(double latitude, double longitude, const QString& label);
  static QUrl webMapUrl(double latitude, double longitude);

  QObject* editor() const { return editor_; }
  void setEditor(QObject* editor);
  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);

  bool hasCoordinates() const { return hasCoordinates(latitude(), longitude()); }
  double latitude() const;
  double longitude() const;
  QString placeText() const;
  QString taskName() const;
  bool canUseCurrentLocation() const;
  const std::optional<QString>& address() const { return address_; }

  Q_INVOKABLE void useCurrentLocation();
  Q_INVOKABLE void removeLocation();
  // The picker's choice: name is a string, or undefined for none. A pin
  // left where the picker opened it changes nothing of the place.
  Q_INVOKABLE void applyPickedLocation(double latitude, double longitude, const QVariant& name);
  // Opens the place in the desktop's map application when one takes "geo:"
  // addresses, otherwise on the web map.
  Q_INVOKABLE void openInMaps();
  // What opens addresses (default: UrlHandlers::desktop()).
  void setUrlHandlers(UrlHandlers* handlers) { handlers_ = handlers; }

 signals:
  void editorChanged();
  void envChanged();
  void placeChanged();
  void fixChanged();

 private:
  QString text(const char* property) const;
  void write(const char* property, const QVariant& value);
  void commit();
  void loadAddress();

 private slots:
  void onDraftChanged();

 private:

  QPointer<QObject> editor_;
  QPointer<AppEnvironment> env_;
  UrlHandlers* handlers_ = nullptr;
  std::optional<QString> address_;
  // The coordinates of the last lookup, as "lat,lon".
  QString addressKey_;
  Generation generation_;
  bool lookupQueued_ = false;
  QMetaObject::Connection draftConn_;
  QMetaObject::Connection fixConn_;
};

}  // namespace nimbrel::ui
