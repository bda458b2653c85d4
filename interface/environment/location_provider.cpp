#include <QHash>

#include "environment/platform_services.h"

namespace nimbrel::ui {

namespace {

// Place names by coordinate, for the whole run.
QHash<QString, QString>& placeNames() {
  static QHash<QString, QString> names;
  return names;
}

}  // namespace

QString LocationProvider::placeKey(double latitude, double longitude) {
  return QString::asprintf("%.4f,%.4f", latitude, longitude);
}

void LocationProvider::placeName(double latitude, double longitude, QObject* ctx, PlaceNameDone done) {
  const QString key = placeKey(latitude, longitude);
  if (auto it = placeNames().constFind(key); it != placeNames().constEnd()) {
    done(*it);
    return;
  }
  if (!geocoder_) {
    done(std::nullopt);
    return;
  }
  geocoder_(latitude, longitude, ctx, [key, done = std::move(done)](std::optional<QString> name) {
    if (name && !name->isEmpty()) placeNames().insert(key, *name);
    done(std::move(name));
  });
}

}  // namespace nimbrel::ui
