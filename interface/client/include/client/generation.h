// Drops the replies of loads that a newer load has superseded.
//
// A screen that reloads when its inputs or the state's revision change may
// have several loads in flight, and their replies come back in any order.
// Each load takes a ticket before it sends its request; after the reply has
// arrived it applies the result only while its ticket is still the current
// one, so an older reply never overwrites a newer one:
//
//   Ticket t = generation_.next();
//   core->listTasks(query, this, [this, t](auto reply) {
//     if (!generation_.isCurrent(t)) return;  // a newer load is under way
//     ...
//   });
//
// Main thread only.
#pragma once

#include <QtGlobal>

#include <functional>
#include <utility>

namespace nimbrel::ui {

class Generation {
 public:
  using Ticket = quint64;

  // Starts a new load; every earlier ticket stops being current.
  Ticket next() { return ++current_; }
  // Makes every ticket stale without starting a load (the screen went away).
  void invalidate() { ++current_; }
  bool isCurrent(Ticket t) const { return t == current_; }

  // fn, wrapped so that it runs only while the ticket is still current.
  template <typename... Args>
  std::function<void(Args...)> guard(Ticket t, std::function<void(Args...)> fn) const {
    return [this, t, fn = std::move(fn)](Args... args) {
      if (isCurrent(t)) fn(std::forward<Args>(args)...);
    };
  }

 private:
  Ticket current_ = 0;
};

}  // namespace nimbrel::ui
