/*
 * Answers place queries from a tab-separated table held in memory, either by typed name or by the
 * closest point. The constructor parses the table once and folds the names in it the same way
 * search folds the query, so the two can be compared directly. Table order carries through to the
 * results within a tier.
 */
#include "gazetteer.h"

#include <QFile>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace nimbrel::ui {

namespace {

// Great-circle distance by the haversine formula, on a sphere of radius 6371 km. One degree of
// latitude gives about 111.19 km, slightly more than the 111 in nearest's cheap reject, so that
// reject does not drop a place that is close enough.
double distanceKm(geo::Coordinate a, geo::Coordinate b) {
  const double p1 = qDegreesToRadians(a.latitude), p2 = qDegreesToRadians(b.latitude);
  const double dp = p2 - p1, dl = qDegreesToRadians(geo::wrapLongitude(b.longitude - a.longitude));
  const double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 6371.0 * 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

bool wordStartsWith(const QString& text, const QString& prefix) {
  // Goes on past the first occurrence, which may lie inside a word: port in "newport port" fails
  // at 3 and matches at 8.
  for (qsizetype i = text.indexOf(prefix); i >= 0; i = text.indexOf(prefix, i + 1)) {
    if (i == 0 || !text.at(i - 1).isLetterOrNumber()) return true;
  }
  return false;
}

}  // namespace

QString Gazetteer::fold(const QString& text) {
  // Decomposing splits an accented letter into its base and a mark, which the loop drops, so "São
  // Paulo" and "sao paulo" fold alike.
  const QString decomposed = text.normalized(QString::NormalizationForm_KD);
  QString out;
  out.reserve(decomposed.size());
  for (QChar ch : decomposed) {
    if (ch.category() == QChar::Mark_NonSpacing) continue;
    out.append(ch.toCaseFolded());
  }
  return out.simplified();
}

Gazetteer::Gazetteer(const QByteArray& table) {
  QHash<QString, QString> countries;
  const QList<QByteArray> lines = table.split('\n');
  places_.reserve(static_cast<size_t>(lines.size()));
  for (const QByteArray& line : lines) {
    const QList<QByteArray> f = line.split('\t');
    if (line.startsWith('=') && f.size() == 2) {
      countries.insert(QString::fromLatin1(f[0].mid(1)), QString::fromUtf8(f[1]));
      continue;
    }
    if (f.size() != 5) continue;
    bool okLat = false, okLon = false;
    Entry e;
    e.place.name = QString::fromUtf8(f[0]);
    e.code = QString::fromLatin1(f[1]);
    e.place.population = f[2].toLongLong();
    e.place.coordinate = {f[3].toDouble(&okLat), f[4].toDouble(&okLon)};
    if (!okLat || !okLon || e.place.name.isEmpty()) continue;
    e.folded = fold(e.place.name);
    places_.push_back(std::move(e));
  }
  // Done after the whole table is read, so a country line may stand anywhere in it. A code without
  // such a line serves as its own country name.
  for (Entry& e : places_) {
    e.place.country = countries.value(e.code, e.code);
    e.countryFolded = fold(e.place.country);
  }
}

const Gazetteer& Gazetteer::world() {
  static const Gazetteer* const world = [] {
    QFile f(QStringLiteral(":/nimbrel/map/cities.tsv"));
    return new Gazetteer(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
  }();
  return *world;
}

QList<GazetteerPlace> Gazetteer::search(const QString& query, int limit) const {
  QString name = fold(query);
  QString country;
  if (const qsizetype comma = name.indexOf(QLatin1Char(',')); comma >= 0) {
    country = name.mid(comma + 1).trimmed();
    name = name.left(comma).trimmed();
  }
  if (name.isEmpty() || limit <= 0) return {};
  const QString code = country.toUpper();
  // Three tiers, each in table order (largest first).
  std::vector<const Entry*> tiers[3];
  for (const Entry& e : places_) {
    int tier;
    // For york, "york" falls in tier 0, "yorkton" in tier 1 and "new york" in tier 2.
    if (e.folded == name) tier = 0;
    else if (e.folded.startsWith(name)) tier = 1;
    else if (wordStartsWith(e.folded, name)) tier = 2;
    else continue;
    // The part after the comma may begin the country's name or be its code, so "paris, fr" can
    // match by either.
    if (!country.isEmpty() && !e.countryFolded.startsWith(country) && e.code != code) continue;
    if (static_cast<int>(tiers[tier].size()) < limit) tiers[tier].push_back(&e);
  }
  QList<GazetteerPlace> out;
  for (const auto& tier : tiers) {
    for (const Entry* e : tier) {
      if (out.size() >= limit) return out;
      out.append(e->place);
    }
  }
  return out;
}

std::optional<GazetteerPlace> Gazetteer::nearest(geo::Coordinate c) const {
  if (!std::isfinite(c.latitude) || !std::isfinite(c.longitude)) return std::nullopt;
  const Entry* best = nullptr;
  double bestKm = kNearestLimitKm;
  for (const Entry& e : places_) {
    // A cheap reject first: a degree of latitude is about 111 km.
    if (std::abs(e.place.coordinate.latitude - c.latitude) * 111.0 > bestKm) continue;
    const double km = distanceKm(c, e.place.coordinate);
    // Each hit narrows the radius that later places must beat or equal. A place exactly at the
    // limit counts, and of two equally far the later in the table wins.
    if (km <= bestKm) {
      bestKm = km;
      best = &e;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->place;
}

}  // namespace nimbrel::ui
