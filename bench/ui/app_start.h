// How the window benchmarks start: drawn offscreen the same way, on a copy of
// the 100,000-task fixture, with the real core ready behind the app's
// environment.
#pragma once

#include <memory>
#include <string>

namespace nimbrel::ui {
class AppEnvironment;
}

namespace nimbrel::bench {

// Set before the QGuiApplication is made: the offscreen platform (unless one
// is chosen), software rendering, the Fusion style and the basic render loop,
// so that every frame is drawn on the thread that asked for it.
void UseOffscreenQuick();

// Prints "<program>: what" and leaves at once: the core's threads stay where
// they are, so no destructor runs.
[[noreturn]] void Die(const std::string& what);

// <bench dir>/<name>: made afresh, with a copy of the fixture (generated first
// when it is missing or stale) as data/nimbrel.sqlite.
std::string FixtureHome(const std::string& name);

// The app's environment on home's data and cache folders, started, with the
// core ready; dies when the core does not start.
std::unique_ptr<ui::AppEnvironment> StartOnFixture(const std::string& home);

}  // namespace nimbrel::bench
