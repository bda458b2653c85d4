#include "location_section_controller.h"

#include <QUrlQuery>

#include <cmath>

#include "records/shown_text.h"

namespace nimbrel::ui {

LocationSectionController::LocationSectionController(QObject* parent) : QObject(parent) {}

QString LocationSectionController::placeText(const QString& location, const std::optional<QString>& address,
                                             double latitude, double longitude) {
  if (!location.isEmpty()) return location;
  if (address) return *address;
  return QString::asprintf("%.5f, %.5f", latitude, longitude);
}

QUrl LocationSectionController::geoUrl(double latitude, double longitude, const QString& label) {
  const QString point = QString::asprintf("%.6f,%.6f", latitude, longitude);
  QUrl url(QStringLiteral("geo:") + point);
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("q"), label.isEmpty() ? point : point + QLatin1Char('(') + label + QLatin1Char(')'));
  url.setQuery(q);
  return url;
}

QUrl LocationSectionController::webMapUrl(double latitude, double longitude) {
  QUrl url(QStringLiteral("https://www.openstreetmap.org/"));
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("mlat"), QString::asprintf("%.6f", latitude));
  q.addQueryItem(QStringLiteral("mlon"), QString::asprintf("%.6f", longitude));
  url.setQuery(q);
  url.setFragment(QString::asprintf("map=15/%.6f/%.6f", latitude, longitude));
  return url;
}

void LocationSectionController::setEditor(QObject* editor) {
  if (editor_ == editor) return;
  disconnect(draftConn_);
  editor_ = editor;
  if (editor_ && editor_->metaObject()->indexOfSignal("draftChanged()") >= 0) {
    draftConn_ = connect(editor_, SIGNAL(draftChanged()), this, SLOT(onDraftChanged()));
  }
  emit editorChanged();
  onDraftChanged();
}

void LocationSectionController::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  disconnect(fixConn_);
  env_ = env;
  if (env_ && env_->location()) {
    fixConn_ = connect(env_->location(), &LocationProvider::lastLocationChanged, this, &LocationSectionController::fixChanged);
  }
  emit envChanged();
  emit fixChanged();
  onDraftChanged();
}

QString LocationSectionController::text(const char* property) const {
  return editor_ ? editor_->property(property).toString() : QString();
}

double LocationSectionController::latitude() const { return editor_ ? editor_->property("latitude").toDouble() : 0; }
double LocationSectionController::longitude() const {
  return editor_ ? editor_->property("longitude").toDouble() : 0;
}
// The name and the place are shown (the pin's tool tip, the place's text)
// and handed to the map application as far as they can be seen; the
// editor keeps them whole.
QString LocationSectionController::taskName() const { return shownText(text("name")); }

QString LocationSectionController::placeText() const {
  return shownText(placeText(text("location"), address_, latitude(), longitude()));
}

bool LocationSectionController::canUseCurrentLocation() const {
  return env_ && env_->location() && env_->location()->currentFix().has_value();
}

void LocationSectionController::write(const char* property, const QVariant& value) {
  if (editor_) editor_->setProperty(property, value);
}

void LocationSectionController::commit() {
  if (editor_) QMetaObject::invokeMethod(editor_, "commit");
}

void LocationSectionController::onDraftChanged() {
  // Only new coordinates ask for a new name; a new place text alone does not.
  const QString key = QString::number(latitude(), 'g', 17) + QLatin1Char(',') + QString::number(longitude(), 'g', 17);
  if (key != addressKey_ && editor_ && env_) {
    addressKey_ = key;
    // The latitude and the longitude are written one after the other: the
    // lookup waits for both, so that no place between them is asked for.
    address_.reset();
    generation_.invalidate();
    if (!lookupQueued_) {
      lookupQueued_ = true;
      QMetaObject::invokeMethod(this, [this] {
        lookupQueued_ = false;
        loadAddress();
      }, Qt::QueuedConnection);
    }
  }
  emit placeChanged();
}

void LocationSectionController::loadAddress() {
  address_.reset();
  const Generation::Ticket t = generation_.next();
  if (!hasCoordinates() || !text("location").isEmpty() || !env_->location()) return;
  env_->location()->placeName(latitude(), longitude(), this, [this, t](std::optional<QString> name) {
    // A name for coordinates that have changed since is dropped.
    if (!generation_.isCurrent(t)) return;
    address_ = std::move(name);
    emit placeChanged();
  });
}

void LocationSectionController::useCurrentLocation() {
  if (!env_ || !env_->location()) return;
  const std::optional<LocationFix> fix = env_->location()->currentFix();
  if (!fix) return;  // grown old since the row was drawn
  write("latitude", fix->latitude);
  write("longitude", fix->longitude);
  write("altitude", fix->altitude);
  commit();
}

void LocationSectionController::removeLocation() {
  write("latitude", 0.0);
  write("longitude", 0.0);
  write("altitude", 0.0);
  write("location", QString());
  commit();
}

void LocationSectionController::applyPickedLocation(double latitude, double longitude, const QVariant& name) {
  const bool named = name.isValid() && !name.isNull() && name.typeId() == QMetaType::QString;
  // Confirmed where it opened: the place keeps its name and altitude.
  const bool unmoved = !named && hasCoordinates() && latitude == this->latitude() && longitude == this->longitude();
  if (!unmoved) {
    write("latitude", latitude);
    write("longitude", longitude);
    write("altitude", 0.0);
    write("location", named ? name.toString() : QString());
  }
  commit();
}

void LocationSectionController::openInMaps() {
  if (!hasCoordinates()) return;
  const QString label = text("location").isEmpty() ? taskName() : shownText(text("location"));
  UrlHandlers* handlers = handlers_ ? handlers_ : UrlHandlers::desktop();
  // The desktop's opener starts for any address and reports success at
  // once, so whether a map application takes "geo:" is asked first.
  if (handlers->canOpen(QStringLiteral("geo")) && handlers->open(geoUrl(latitude(), longitude(), label))) return;
  handlers->open(webMapUrl(latitude(), longitude()));
}

}  // namespace nimbrel::ui
