// A place-search service's replies, read as the picker and the location
// section read them: never more results than asked for, every coordinate a
// real one, every name and address within its length.
#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "place_reply.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nimbrel::ui::PlaceReply;
  const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const int limit = size > 0 ? data[0] % 12 : 10;
  const QList<nimbrel::ui::PlaceResult> found = PlaceReply::search(body, limit);
  check(found.size() <= limit);
  for (const nimbrel::ui::PlaceResult& r : found) {
    check(r.name.size() <= PlaceReply::kMaxNameChars && r.subtitle.size() <= PlaceReply::kMaxAddressChars);
    check(std::abs(r.coordinate.latitude) <= 90 && std::abs(r.coordinate.longitude) <= 180);
  }
  if (const std::optional<QString> name = PlaceReply::reverse(body)) check(name->size() <= PlaceReply::kMaxAddressChars);
  return 0;
}
