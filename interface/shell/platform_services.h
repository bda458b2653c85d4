// Seams for the platform services that AppEnvironment drives and that come
// with later parts of the interface: the location provider and the search
// index of tasks. Until one is set, AppEnvironment drives nothing there.
#pragma once

#include <optional>

namespace nimbrel::ui {

// A position of the user's.
struct LocationFix {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

// The user's location, for new tasks when "attachLocation" is on.
class LocationService {
 public:
  virtual ~LocationService() = default;
  // The last position when it is less than an hour old.
  virtual std::optional<LocationFix> currentFix() const { return std::nullopt; }
  // Asks for access when it was never asked, starts updates when granted.
  virtual void applyRule() = 0;
  virtual void stopUpdating() = 0;
};

// The desktop search index of tasks.
class SearchIndex {
 public:
  virtual ~SearchIndex() = default;
  // Restarts the catch-up's wait (it indexes what changed since its cursor).
  virtual void restartIndexing() = 0;
  // Forgets the cursor, so the next catch-up indexes every task again.
  virtual void resetCursor() = 0;
  // Removes every task of the app from the index.
  virtual void deleteAll() = 0;
};

}  // namespace nimbrel::ui
