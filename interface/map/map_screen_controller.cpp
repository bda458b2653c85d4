/*
 * Keeps the list of pins for the tasks and files of the current context and tells the view where
 * to put the camera. Work begins once the QML object is complete and has both its environment and
 * its window model. From then on a change of region, search, toggles or core state builds a load
 * key, and only a key that differs from the last one starts a load. A load fetches tasks, then
 * files, and merges each result into the rows. Apart from that, one unfiltered fetch frames the
 * camera at the start, and location changes move it while following is on.
 */
#include "map_screen_controller.h"

#include <QQmlEngine>

#include <algorithm>

#include "client/core.h"
#include "kit/image_providers.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

MapScreenController::MapScreenController(QObject* parent) : QAbstractListModel(parent) {
  connect(&pictures_, &PinPictures::photoReady, this, &MapScreenController::photoReady);
}

// QML sets the properties one by one after this, so start() is held back until
// componentComplete().
void MapScreenController::classBegin() { complete_ = false; }

void MapScreenController::componentComplete() {
  complete_ = true;
  start();
}

void MapScreenController::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  env_ = env;
  emit inputsChanged();
  start();
}

void MapScreenController::setWindowModel(WindowModel* model) {
  if (model_ == model) return;
  model_ = model;
  emit inputsChanged();
  start();
}

void MapScreenController::setShowTasks(bool on) {
  if (showTasks_ == on) return;
  showTasks_ = on;
  emit togglesChanged();
  // Before the start there is nothing to reload: start() ends with a load that reads the toggles
  // as they then are.
  if (started_) reloadIfNeeded();
}

void MapScreenController::setShowFiles(bool on) {
  if (showFiles_ == on) return;
  showFiles_ = on;
  emit togglesChanged();
  if (started_) reloadIfNeeded();
}

// Uses env_ unchecked, so it may be called only once the environment is set.
QString MapScreenController::context() const { return env_->core()->state().settings.context; }

void MapScreenController::start() {
  // Called from both setters and from componentComplete(), whose order is not fixed; the last of
  // them to arrive gets through, and only once.
  if (started_ || !complete_ || !env_ || !model_) return;
  started_ = true;
  if (QQmlEngine* engine = qmlEngine(this)) installImageProviders(engine, env_);
  pictures_.setEnvironment(env_);
  if (LocationProvider* location = env_->location()) {
    connect(location, &LocationProvider::lastLocationChanged, this, [this] {
      emit userLocationChanged();
      follow();
    });
  }
  // A fix may be there already, with no signal to come for it.
  follow();
  connect(env_->core(), &Core::stateChanged, this, &MapScreenController::reloadIfNeeded);
  connect(model_, &WindowModel::searchTextChanged, this, &MapScreenController::reloadIfNeeded);
  connect(model_, &WindowModel::selectionChanged, this, [this] {
    // Selection alone changes no rows, only how they look. The check is needed because an empty
    // list has no first or last index to report.
    if (!pins_.isEmpty()) emit dataChanged(index(0), index(count() - 1), {SelectedRole, PictureRole});
  });
  frameInitially();
  reloadIfNeeded();
}

void MapScreenController::frameInitially() {
  if (didFrame_) return;
  Core* core = env_->core();
  const QString ctx = context();
  // Empty search and no boxes: the framing looks at the whole context, whatever the search field,
  // the region or the toggles say. The files are asked for inside the tasks' reply so that both
  // lists are at hand for one frame.
  fetchMapTasks(core, ctx, QString(), {}, kTaskLimit, this, [this, core, ctx](QList<TaskItem> tasks) {
    fetchMapFiles(core, ctx, QString(), {}, kFileLimit, this, [this, tasks](QList<FileItem> files) {
      didFrame_ = true;
      emit didFrameChanged();
      emit pinsChanged();
      QList<geo::Coordinate> all;
      for (const TaskItem& t : tasks) all.append({t.latitude, t.longitude});
      for (const FileItem& f : files) {
        if (const std::optional<geo::Coordinate> c = filePosition(f)) all.append(*c);
      }
      if (const std::optional<geo::Region> r = geo::frameRegion(all)) {
        // Otherwise the next location change would pull the camera off the pins just framed. With
        // nothing to frame, following stays as it was.
        stopFollowing();
        emit frameRequested(r->center.latitude, r->center.longitude, r->latitudeSpan, r->longitudeSpan);
      }
    });
  });
}

void MapScreenController::setRegion(double latitude, double longitude, double latitudeSpan, double longitudeSpan) {
  region_ = geo::Region{{latitude, longitude}, latitudeSpan, longitudeSpan};
  emit pinsChanged();  // the empty view shows only before the first region
  if (started_) reloadIfNeeded();
}

void MapScreenController::reloadIfNeeded() {
  if (!started_ || !env_ || !model_) return;
  const LoadKey key{region_, model_->searchText().trimmed(), context(), showTasks_, showFiles_,
                    env_->core()->state().revision};
  // The core's state signal can come without a change that matters here; comparing keys drops such
  // calls. A space typed after a search word gives the same trimmed key and no load.
  if (key_ == key) return;
  key_ = key;
  load();
}

void MapScreenController::load() {
  // Each load takes a new ticket, so a slow reply to an earlier load finds its own out of date and
  // is dropped instead of overwriting newer pins.
  const Generation::Ticket t = generation_.next();
  const LoadKey key = *key_;
  const QList<GeoBox> boxes = key.region ? geo::regionBoxes(*key.region) : QList<GeoBox>();
  Core* core = env_->core();
  // The second half of a load, run after the tasks are settled. loads_ goes up only here, so it
  // counts finished loads, not overtaken ones.
  auto files = [this, t, core, key, boxes] {
    if (!key.files) {
      files_.clear();
      ++loads_;
      setPins();
      return;
    }
    fetchMapFiles(core, key.context, key.search, boxes, kFileLimit, this, [this, t](QList<FileItem> files) {
      if (!generation_.isCurrent(t)) return;
      files_ = std::move(files);
      ++loads_;
      setPins();
    });
  };
  if (!key.tasks) {
    tasks_.clear();
    setPins();
    files();
    return;
  }
  fetchMapTasks(core, key.context, key.search, boxes, kTaskLimit, this, [this, t, files](QList<TaskItem> tasks) {
    if (!generation_.isCurrent(t)) return;
    // Shown at once, together with the files of the load before, until the files' reply replaces
    // those.
    tasks_ = std::move(tasks);
    setPins();
    files();
  });
}

namespace {

// Decides whether a row is left alone. A kept row also keeps its old MapPin, so a value the roles
// show has to be compared here or its change never reaches the view.
bool samePin(const MapPin& a, const MapPin& b) {
  return a.id == b.id && a.taskID == b.taskID && a.title == b.title && a.coordinate == b.coordinate &&
         (a.file ? a.file->metadata + a.file->name : QString()) == (b.file ? b.file->metadata + b.file->name : QString());
}

}  // namespace

void MapScreenController::setPins() {
  QList<MapPin> pins = makePins(tasks_, files_);
  // Only the rows between the pins that stay at the front and at the back
  // change: the files' reply appends to the tasks', a new region mostly
  // keeps the same pins, and the markers of pins that stay are kept.
  qsizetype front = 0;
  while (front < pins.size() && front < pins_.size() && samePin(pins[front], pins_[front])) ++front;
  qsizetype back = 0;
  // Stops short of the rows already matched from the front, so that no row is counted twice.
  while (back < pins.size() - front && back < pins_.size() - front &&
         samePin(pins[pins.size() - 1 - back], pins_[pins_.size() - 1 - back])) {
    ++back;
  }
  // From A B C D to A X D, front and back are both 1: rows 1 to 2 are removed, then one row is
  // inserted at 1.
  const qsizetype removed = pins_.size() - front - back, added = pins.size() - front - back;
  if (removed > 0) {
    beginRemoveRows({}, int(front), int(front + removed - 1));
    pins_.remove(front, removed);
    endRemoveRows();
  }
  if (added > 0) {
    beginInsertRows({}, int(front), int(front + added - 1));
    // Blank pins make room first, then the new ones are moved in; the local list is not read after
    // that.
    pins_.insert(front, added, MapPin{});
    std::move(pins.begin() + front, pins.begin() + front + added, pins_.begin() + front);
    endInsertRows();
  }
  QSet<QString> files;
  for (const MapPin& p : pins_) {
    if (p.file) files.insert(p.file->id);
  }
  pictures_.keep(files);
  emit pinsChanged();
}

void MapScreenController::photoReady(const QString& fileID) {
  // Does not stop at the first match, so every row showing this file is refreshed.
  for (int row = 0; row < count(); ++row) {
    if (pins_[row].file && pins_[row].file->id == fileID) emit dataChanged(index(row), index(row), {PictureRole});
  }
}

std::optional<LocationFix> MapScreenController::userLocation() const {
  LocationProvider* location = env_ ? env_->location() : nullptr;
  return location ? location->currentFix() : std::nullopt;
}

void MapScreenController::follow() {
  if (!following_) return;
  // Without a fix nothing is sent but following stays on, so the next location change moves the
  // camera.
  if (const std::optional<LocationFix> fix = userLocation()) emit followRequested(fix->latitude, fix->longitude);
}

void MapScreenController::followUser() {
  if (!following_) {
    following_ = true;
    emit followingChanged();
  }
  // Also when following was on already: asking again centres the camera again.
  follow();
}

void MapScreenController::stopFollowing() {
  if (!following_) return;
  following_ = false;
  emit followingChanged();
}

QString MapScreenController::countText() const {
  // A list as long as its limit may have been cut off, so the text hints that there could be more.
  if (tasks_.size() >= kTaskLimit || files_.size() >= kFileLimit) {
    return tr("Showing %n place(s). Zoom in to see more.", nullptr, count());
  }
  return tr("%n place(s)", nullptr, count());
}

int MapScreenController::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MapScreenController::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const MapPin& p = pins_.at(index.row());
  switch (role) {
    case PinIDRole:
      return p.id;
    case TaskIDRole:
      return p.taskID;
    case Qt::DisplayRole:
    case TitleRole:
      return p.title;
    case LatitudeRole:
      return p.coordinate.latitude;
    case LongitudeRole:
      return p.coordinate.longitude;
    case PhotoRole:
      return p.file.has_value();
    case FileNameRole:
      return p.file ? shownText(p.file->name) : QString();
    case ThumbnailRole:
      return p.file ? thumbnailSource(*p.file, QSizeF(kThumbnail, kThumbnail)) : QUrl();
    case SelectedRole:
      // The selection holds task IDs, so all pins of a selected task show as selected, those of
      // its files included.
      return model_ && model_->selection().contains(p.taskID);
    case PictureRole:
      return p.file ? pictures_.photo(*p.file)
                    : PinPictures::taskPin(model_ && model_->selection().contains(p.taskID));
    default:
      return {};
  }
}

QHash<int, QByteArray> MapScreenController::roleNames() const {
  return {{PinIDRole, "pinID"},       {TaskIDRole, "taskID"},     {TitleRole, "title"},
          {LatitudeRole, "latitude"}, {LongitudeRole, "longitude"}, {PhotoRole, "photo"},
          {FileNameRole, "fileName"}, {ThumbnailRole, "thumbnail"}, {SelectedRole, "selected"},
          {PictureRole, "picture"}};
}

void MapScreenController::selectPin(const QString& pinID) {
  if (pinID.isEmpty() || !model_) return;
  // The view knows pins, the selection knows tasks, so the ID is looked up here. A pin that has
  // since left the list selects nothing.
  for (const MapPin& p : pins_) {
    if (p.id != pinID) continue;
    model_->setSelection({p.taskID});
    model_->setShowInspector(true);
    return;
  }
}

}  // namespace nimbrel::ui
