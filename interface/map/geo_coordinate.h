// A coordinate in degrees, on its own so that code that only carries one
// (the place-search reply's reader) needs nothing else of the map.
#pragma once

namespace nimbrel::ui::geo {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

}  // namespace nimbrel::ui::geo
