// MapScreenController: the state of the map screen. It loads the pins of the
// tasks with a location and of the photos with a position, in the settings'
// context and matching the window's search, within the region the map last
// came to rest on (up to 250 tasks and 60 files), frames every pin of the
// context once when the screen opens, and selects a pin's task.
//
// The camera first follows the user's location, when the location provider
// has a current fix: followRequested asks the map to centre on it, at
// once and whenever a new location arrives, until the first framing moves
// the camera to the pins or the user moves it (stopFollowing). The
// location button starts following again.
//
// A load runs when the screen is made and whenever its key changes: the
// visible region, the trimmed search, the context, the two toggles and the
// published revision. A newer load supersedes an older one, whose replies
// are then dropped. The region goes to the core clamped to ±90° and, across
// the antimeridian, as two boxes. A failed request shows no pins of its kind.
//
// The pins are a Qt model with the roles pinID, taskID, title, latitude,
// longitude, photo, fileName, thumbnail (60 points), selected (the task is
// in the window's selection) and picture (what the map draws for the pin,
// PinPictures). A new list of pins changes only the rows that differ from
// the last one, so the markers of pins that stay are kept. Main thread
// only; MapScreen.qml binds to it.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "geo.h"
#include "map_pins.h"
#include "pin_pictures.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

class MapScreenController : public QAbstractListModel, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY inputsChanged)
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ windowModel WRITE setWindowModel NOTIFY inputsChanged)
  Q_PROPERTY(bool showTasks READ showTasks WRITE setShowTasks NOTIFY togglesChanged)
  Q_PROPERTY(bool showFiles READ showFiles WRITE setShowFiles NOTIFY togglesChanged)
  Q_PROPERTY(bool didFrame READ didFrame NOTIFY didFrameChanged)
  Q_PROPERTY(int count READ count NOTIFY pinsChanged)
  // "N places", or the zoom notice when a query hit its limit.
  Q_PROPERTY(QString countText READ countText NOTIFY pinsChanged)
  // "Nothing on the map": framed, no pins, and no region yet.
  Q_PROPERTY(bool showsEmpty READ showsEmpty NOTIFY pinsChanged)
  // The user's current location (the location provider's fix, under an
  // hour old), for its mark on the map and the location button.
  Q_PROPERTY(bool hasUserLocation READ hasUserLocation NOTIFY userLocationChanged)
  Q_PROPERTY(double userLatitude READ userLatitude NOTIFY userLocationChanged)
  Q_PROPERTY(double userLongitude READ userLongitude NOTIFY userLocationChanged)
  Q_PROPERTY(bool following READ following NOTIFY followingChanged)
  // Loads answered since the screen was made (tests, benchmarks).
  Q_PROPERTY(int loads READ loads NOTIFY pinsChanged)

 public:
  static constexpr qint64 kTaskLimit = 250;
  static constexpr qint64 kFileLimit = 60;
  static constexpr qreal kThumbnail = 60;

  enum Role {
    PinIDRole = Qt::UserRole + 1,
    TaskIDRole,
    TitleRole,
    LatitudeRole,
    LongitudeRole,
    PhotoRole,
    FileNameRole,
    ThumbnailRole,
    SelectedRole,
    PictureRole,
  };

  // What one load asks for.
  struct LoadKey {
    std::optional<geo::Region> region;
    QString search;
    QString context;
    bool tasks = true;
    bool files = true;
    qint64 revision = 0;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };

  explicit MapScreenController(QObject* parent = nullptr);

  void classBegin() override;
  void componentComplete() override;

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  WindowModel* windowModel() const { return model_; }
  void setWindowModel(WindowModel* model);
  bool showTasks() const { return showTasks_; }
  void setShowTasks(bool on);
  bool showFiles() const { return showFiles_; }
  void setShowFiles(bool on);
  bool didFrame() const { return didFrame_; }
  int count() const { return static_cast<int>(pins_.size()); }
  QString countText() const;
  bool showsEmpty() const { return didFrame_ && pins_.isEmpty() && !region_; }
  int loads() const { return loads_; }
  bool hasUserLocation() const { return userLocation().has_value(); }
  double userLatitude() const { return userLocation() ? userLocation()->latitude : 0; }
  double userLongitude() const { return userLocation() ? userLocation()->longitude : 0; }
  bool following() const { return following_; }
  const QList<MapPin>& pins() const { return pins_; }
  const std::optional<LoadKey>& loadKey() const { return key_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The map came to rest on this region.
  Q_INVOKABLE void setRegion(double latitude, double longitude, double latitudeSpan, double longitudeSpan);
  // A pin was chosen: selects its task and opens the inspector.
  Q_INVOKABLE void selectPin(const QString& pinID);
  // The location button: the camera follows the user's location again.
  Q_INVOKABLE void followUser();
  // The user moved the camera.
  Q_INVOKABLE void stopFollowing();

 signals:
  void inputsChanged();
  void togglesChanged();
  void didFrameChanged();
  void pinsChanged();
  // The first framing: the map is to show this region.
  void frameRequested(double latitude, double longitude, double latitudeSpan, double longitudeSpan);
  // Following: the map is to centre on the user's location.
  void followRequested(double latitude, double longitude);
  void userLocationChanged();
  void followingChanged();

 private:
  void start();
  void frameInitially();
  void reloadIfNeeded();
  void load();
  void setPins();
  void photoReady(const QString& fileID);
  std::optional<LocationFix> userLocation() const;
  void follow();
  QString context() const;

  QPointer<AppEnvironment> env_;
  QPointer<WindowModel> model_;
  bool showTasks_ = true;
  bool showFiles_ = true;
  bool didFrame_ = false;
  std::optional<geo::Region> region_;
  QList<TaskItem> tasks_;
  QList<FileItem> files_;
  QList<MapPin> pins_;
  // Asked from data(): a photo's picture is made (and its thumbnail asked
  // for) when a marker first shows it.
  mutable PinPictures pictures_;
  std::optional<LoadKey> key_;
  Generation generation_;
  int loads_ = 0;
  bool following_ = true;
  bool complete_ = true;
  bool started_ = false;
};

}  // namespace nimbrel::ui
