/*
 * Turns the JSON bytes of a place service into search results or one composed place text. Both
 * readers check the byte size before parsing, and a missing or mistyped field reads as an empty
 * string. A search skips an item without usable coordinates and goes on with the next.
 */
#include "place_reply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>

namespace nimbrel::ui {

namespace {

// Keeps the first of equal parts, in order: name "Berlin", city "Berlin" and country "Germany"
// give "Berlin, Germany".
QString joined(const QStringList& parts) {
  QStringList out;
  for (const QString& p : parts) {
    if (!p.isEmpty() && !out.contains(p)) out << p;
  }
  return out.join(QStringLiteral(", "));
}

// A coordinate text of the reply ("52.5162746").
std::optional<double> degrees(const QJsonValue& v, double limit) {
  bool ok = false;
  const double d = v.toString().toDouble(&ok);
  if (!ok || !std::isfinite(d) || std::abs(d) > limit) return std::nullopt;
  return d;
}

}  // namespace

QString PlaceReply::cut(const QString& text, int max) {
  if (text.size() <= max) return text;
  // One unit is reserved for the ellipsis. With "a" and two emoji (5 units) and max 3, keep is 2,
  // which would split the first emoji, so it drops to 1.
  qsizetype keep = std::max(0, max - 1);
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
  return text.left(keep) + QChar(0x2026);
}

QList<PlaceResult> PlaceReply::search(const QByteArray& body, int limit) {
  QList<PlaceResult> out;
  if (body.size() > kMaxBytes || limit <= 0) return out;
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isArray()) return out;
  const QJsonArray items = doc.array();
  for (const QJsonValue& v : items) {
    if (out.size() >= limit) break;
    const QJsonObject o = v.toObject();
    const std::optional<double> lat = degrees(o.value(QStringLiteral("lat")), 90);
    const std::optional<double> lon = degrees(o.value(QStringLiteral("lon")), 180);
    if (!lat || !lon) continue;
    const QString display = o.value(QStringLiteral("display_name")).toString();
    QString name = o.value(QStringLiteral("name")).toString();
    if (name.isEmpty()) name = display.section(QLatin1Char(','), 0, 0).trimmed();
    out.append({cut(name, kMaxNameChars), cut(display, kMaxAddressChars), {*lat, *lon}});
  }
  return out;
}

std::optional<QString> PlaceReply::reverse(const QByteArray& body) {
  if (body.size() > kMaxBytes) return std::nullopt;
  const QJsonObject o = QJsonDocument::fromJson(body).object();
  if (o.isEmpty() || o.contains(QStringLiteral("error"))) return std::nullopt;
  const QJsonObject a = o.value(QStringLiteral("address")).toObject();
  QString locality;
  for (const char* key : {"city", "town", "village", "hamlet", "municipality"}) {
    locality = a.value(QLatin1String(key)).toString();
    if (!locality.isEmpty()) break;
  }
  // Three parts of 200 characters and two separators make 604, so the joined text needs its own
  // cut.
  return cut(joined({cut(o.value(QStringLiteral("name")).toString(), kMaxNameChars), cut(locality, kMaxNameChars),
                     cut(a.value(QStringLiteral("country")).toString(), kMaxNameChars)}),
             kMaxAddressChars);
}

}  // namespace nimbrel::ui
