// Reading a place-search service's replies (the Nominatim API, format
// jsonv2), which are outside input: a body over kMaxBytes is refused
// unread, a search keeps at most the number of results asked for, and every
// name and address is cut to a length a real place never needs. QtCore
// only; any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include "geo_coordinate.h"

namespace nimbrel::ui {

struct PlaceResult {
  QString name;      // "Berlin"
  QString subtitle;  // "Berlin, Germany", or the service's full address
  geo::Coordinate coordinate;
  friend bool operator==(const PlaceResult&, const PlaceResult&) = default;
};

struct PlaceReply {
  // The most a reply may hold: ten results with their full addresses take
  // 5 to 15 KB. Bounded so, reading one on the main thread takes a few
  // milliseconds at worst.
  static constexpr qint64 kMaxBytes = 256 * 1024;
  // A place name, and an address or a composed place text, are cut to these
  // many characters.
  static constexpr int kMaxNameChars = 200;
  static constexpr int kMaxAddressChars = 500;

  // The places of a "search" reply, in its order, at most limit of them;
  // items without a valid coordinate are left out. Empty for a body that is
  // too large or not a JSON array.
  static QList<PlaceResult> search(const QByteArray& body, int limit);
  // The place text of a "reverse" reply: its name, locality and country
  // (those present, joined by ", "; possibly empty); none when the service
  // knows no place there, or the body is too large or not a JSON object.
  static std::optional<QString> reverse(const QByteArray& body);
  // text cut to at most max characters (a cut one ends in "…"), never in
  // the middle of a surrogate pair.
  static QString cut(const QString& text, int max);
};

}  // namespace nimbrel::ui
