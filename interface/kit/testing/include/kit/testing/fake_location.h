// A location provider for tests: its last location, that location's age and
// its clock are the test's; it counts the rule's starts and stops, and the
// reports of the access (startIfAllowed).
#pragma once

#include <QDateTime>

#include <optional>

#include "environment/platform_services.h"

namespace nimbrel::ui::testing {

struct FakeLocation : LocationProvider {
  std::optional<LocationFix> fix;  // the last location's position; none before the first
  qint64 ageSeconds = 0;           // how long before now it was taken
  QDateTime clock{QDate(2026, 6, 1), QTime(12, 0), Qt::UTC};
  int rules = 0, stops = 0, accessReports = 0;
  int access = 0;  // the authorization the platform reports

  int authorization() const override { return access; }

  std::optional<ReportedLocation> lastLocation() const override {
    if (!fix) return std::nullopt;
    return ReportedLocation{*fix, clock.addSecs(-ageSeconds)};
  }
  void applyRule() override { ++rules; }
  void stopUpdating() override { ++stops; }
  void startIfAllowed() override { ++accessReports; }

 protected:
  QDateTime now() const override { return clock; }
};

}  // namespace nimbrel::ui::testing
