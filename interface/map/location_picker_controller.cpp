#include "location_picker_controller.h"

namespace nimbrel::ui {

namespace {
constexpr double kOpenMetres = 2000;
constexpr double kChosenMetres = 1500;
}  // namespace

LocationPickerController::LocationPickerController(QObject* parent)
    : QObject(parent), search_(PlaceSearch::shared()) {}

void LocationPickerController::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  disconnect(fixConn_);
  env_ = env;
  if (env_ && env_->location()) {
    fixConn_ = connect(env_->location(), &LocationProvider::lastLocationChanged, this, [this] {
      emit fixChanged();
      follow();
    });
  }
  emit envChanged();
  emit fixChanged();
}

QString LocationPickerController::pinTitle() const { return pickedName_ ? *pickedName_ : tr("Selected place"); }

void LocationPickerController::setQuery(const QString& q) {
  if (query_ == q) return;
  query_ = q;
  emit queryChanged();
}

QVariantList LocationPickerController::results() const {
  QVariantList out;
  for (const PlaceResult& r : results_) {
    out.append(QVariantMap{{QStringLiteral("name"), r.name},
                           {QStringLiteral("subtitle"), r.subtitle},
                           {QStringLiteral("latitude"), r.coordinate.latitude},
                           {QStringLiteral("longitude"), r.coordinate.longitude}});
  }
  return out;
}

std::optional<LocationFix> LocationPickerController::userLocation() const {
  return env_ && env_->location() ? env_->location()->currentFix() : std::nullopt;
}

bool LocationPickerController::canUseCurrentLocation() const { return userLocation().has_value(); }

double LocationPickerController::userLatitude() const {
  const std::optional<LocationFix> fix = userLocation();
  return fix ? fix->latitude : 0;
}

double LocationPickerController::userLongitude() const {
  const std::optional<LocationFix> fix = userLocation();
  return fix ? fix->longitude : 0;
}

void LocationPickerController::setFollowing(bool on) {
  if (following_ == on) return;
  following_ = on;
  emit followingChanged();
}

void LocationPickerController::follow() {
  if (!following_) return;
  if (const std::optional<LocationFix> fix = userLocation()) {
    emit showPlace(fix->latitude, fix->longitude, kOpenMetres);
  }
}

void LocationPickerController::stopFollowing() { setFollowing(false); }

void LocationPickerController::setPin(geo::Coordinate c, std::optional<QString> name) {
  // A pin, wherever it came from, stops the camera from following.
  setFollowing(false);
  picked_ = c;
  pickedName_ = std::move(name);
  emit pinChanged();
}

void LocationPickerController::open(bool hasInitial, double latitude, double longitude) {
  picked_.reset();
  pickedName_.reset();
  results_.clear();
  searches_.invalidate();
  setQuery(QString());
  emit resultsChanged();
  if (hasInitial) {
    setPin({latitude, longitude}, std::nullopt);
    emit showPlace(latitude, longitude, kOpenMetres);
  } else {
    emit pinChanged();
    // No place yet: the camera follows the user's location (the map's
    // own framing while there is none).
    setFollowing(true);
    follow();
  }
}

void LocationPickerController::search() {
  if (!search_) return;
  const Generation::Ticket t = searches_.next();
  search_->search(query_, this, [this, t](QList<PlaceResult> results) {
    if (!searches_.isCurrent(t)) return;  // a newer search is under way
    applyResults(std::move(results));
  });
}

void LocationPickerController::applyResults(QList<PlaceResult> results) {
  results_ = std::move(results);
  emit resultsChanged();
  if (results_.size() == 1) chooseResult(0);
}

void LocationPickerController::chooseResult(int index) {
  if (index < 0 || index >= results_.size()) return;
  const PlaceResult r = results_.at(index);
  setPin(r.coordinate, r.name.isEmpty() ? std::nullopt : std::optional<QString>(r.name));
  emit showPlace(r.coordinate.latitude, r.coordinate.longitude, kChosenMetres);
  results_.clear();
  emit resultsChanged();
}

void LocationPickerController::placePin(double latitude, double longitude) {
  setPin({latitude, longitude}, std::nullopt);
}

void LocationPickerController::useCurrentLocation() {
  const std::optional<LocationFix> fix = userLocation();
  if (!fix) return;
  setPin({fix->latitude, fix->longitude}, std::nullopt);
  emit showPlace(fix->latitude, fix->longitude, kChosenMetres);
}

void LocationPickerController::confirm() {
  if (!picked_) return;
  emit selected(picked_->latitude, picked_->longitude, pickedName_ ? QVariant(*pickedName_) : QVariant());
}

}  // namespace nimbrel::ui
