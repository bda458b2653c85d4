// Zones over Howard Hinnant's date/tz, built by Debian to read the system's
// database in /usr/share/zoneinfo.
//
// That build reads only the transitions listed in a zone file, which end in
// 2037, and ignores the rule in the file's footer that continues them; left
// alone, Berlin would keep winter time from 2038 on. So for instants after a
// zone's last listed transition we use the footer's POSIX TZ rule instead,
// evaluated by date's own Posix::time_zone.
//
// This file is compiled as C++17 (see CMakeLists.txt): ptz.h names hh_mm_ss
// unqualified under both `using namespace date` and `using namespace
// std::chrono`, which is ambiguous in C++20. It is the only file of the
// module that includes date headers, so no inline date code is compiled
// under two standards.
//
// Locking: the cache of zones is guarded by its mutex; a Zone, once made, is
// immutable and never freed, and date's zones load their data once,
// thread-safely, before Find hands them out.
#include "zone.h"

#include <date/tz.h>
#include <date/ptz.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace nimbrel::rrule {
namespace {

using std::chrono::seconds;

constexpr const char* kZoneDir = "/usr/share/zoneinfo/";

// Lookups are clamped to years 0001..9999, the range both date and the
// footer rules handle; offsets do not change outside it anyway.
constexpr int64_t kMinLookup = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxLookup = 253'402'300'799;  // 9999-12-31T23:59:59Z

int64_t clampLookup(int64_t s) { return std::clamp(s, kMinLookup, kMaxLookup); }

// A zone name as it may appear in a path under the zone folder.
bool plainZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-' || c == '+';
  });
}

// The POSIX TZ rule in the footer of a version 2+ TZif file: the text
// between the last two newlines. Empty when there is none.
std::string footerRule(const std::string& name) {
  if (!plainZoneName(name)) return {};
  std::ifstream in(kZoneDir + name, std::ios::binary);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') return {};
  size_t prev = data.rfind('\n', data.size() - 2);
  if (prev == std::string::npos) return {};
  return data.substr(prev + 1, data.size() - prev - 2);
}

}  // namespace

struct Zone::Impl {
  const date::time_zone* tz = nullptr;
  std::optional<Posix::time_zone> footer;
  int64_t footerFrom = 0;  // the footer rules instants from here on
};

Zone::Zone(std::string name, std::unique_ptr<Impl> impl) : name_(std::move(name)), impl_(std::move(impl)) {}
Zone::~Zone() = default;

int64_t Zone::Offset(int64_t sec) const {
  if (!impl_) return 0;
  sec = clampLookup(sec);
  if (impl_->footer && sec >= impl_->footerFrom) {
    return impl_->footer->get_info(date::sys_seconds{seconds{sec}}).offset.count();
  }
  return impl_->tz->get_info(date::sys_seconds{seconds{sec}}).offset.count();
}

int64_t Zone::FromWall(int64_t wall) const {
  if (!impl_) return wall;
  int64_t w = clampLookup(wall);
  // Wall times keep a two-day margin from the switch-over so that both
  // sources agree on every period around it.
  date::local_info info = impl_->footer && w - 2 * 86400 >= impl_->footerFrom
                              ? impl_->footer->get_info(date::local_seconds{seconds{w}})
                              : impl_->tz->get_info(date::local_seconds{seconds{w}});
  // For every result (unique, in a gap, in an overlap) `first` is the period
  // in force before any change at that wall time: see the header.
  return wall - info.first.offset.count();
}

const Zone* Zone::UTC() {
  static const Zone* utc = new Zone("UTC", nullptr);
  return utc;
}

const Zone* Zone::Find(std::string_view name) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<Zone>, std::less<>>();
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache->find(name); it != cache->end()) return it->second.get();
  std::unique_ptr<Zone> zone;
  try {
    auto impl = std::make_unique<Impl>();
    impl->tz = date::locate_zone(name);
    // Loads the zone's data now, so that later lookups cannot fail.
    date::sys_info last = impl->tz->get_info(date::sys_seconds{seconds{kMaxLookup}});
    std::string rule = footerRule(impl->tz->name());
    if (!rule.empty()) {
      try {
        impl->footer.emplace(rule);
        impl->footerFrom = last.begin.time_since_epoch().count();
      } catch (const std::exception&) {
        impl->footer.reset();  // a rule we cannot read: keep the listed transitions
      }
    }
    zone.reset(new Zone(std::string(name), std::move(impl)));
  } catch (const std::exception&) {
    zone.reset();  // unknown name or unreadable database
  }
  const Zone* out = zone.get();
  cache->emplace(std::string(name), std::move(zone));
  return out;
}

const Zone* Zone::System() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name(tz);
    if (name.empty()) return UTC();  // as the C library reads an empty TZ
    if (name.front() == ':') name.remove_prefix(1);
    if (name.substr(0, std::char_traits<char>::length(kZoneDir)) == kZoneDir) {
      name.remove_prefix(std::char_traits<char>::length(kZoneDir));
    }
    if (const Zone* z = Find(name)) return z;
  }
  try {
    if (const Zone* z = Find(date::current_zone()->name())) return z;
  } catch (const std::exception&) {
  }
  return UTC();
}

}  // namespace nimbrel::rrule
