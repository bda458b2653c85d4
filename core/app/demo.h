// Demo data: the generated tasks, events and files of demo mode, and the
// pictures of the demo photos in the file cache.
//
// Everything is computed from the task's number, so the same count gives
// the same rows, except the events' dates, which follow `now`.
//
// These use the database handle, which is not thread-safe: call them where
// nothing else uses it (during configuration, or inside Store::Lock).
// demoImages encodes on a few threads of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "base/time.h"
#include "model/task.h"

namespace nimbrel::store {
class DB;
}
namespace nimbrel::files {
class Cache;
}

namespace nimbrel::app {

// At most this many demo photos get a picture.
inline constexpr int kDemoPictures = 400;

// Writes n generated tasks (and a file for every third) when the tasks table
// holds no row at all; a database with rows stays as it is. The rows count
// as in step with the service: nothing is pending. Write errors are ignored.
void fillDemo(store::DB& db, int64_t n, base::Time now);

// The live files named "photo-…", newest first, at most kDemoPictures.
std::vector<model::File> demoPhotos(store::DB& db);

// Draws the "jpeglowres" rendition of each of demoPhotos that has none yet
// into the cache's layout (a baseline JPEG of quality 80). Stops at the
// first folder or file it cannot create.
void demoImages(store::DB& db, const files::Cache& cache);

struct RGB {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const RGB&, const RGB&) = default;
};

// The six-sector conversion of a colour given as hue, saturation and value,
// each from 0 to 1 (the hue taken modulo 1), to bytes.
RGB hsv(double h, double s, double v);

}  // namespace nimbrel::app
