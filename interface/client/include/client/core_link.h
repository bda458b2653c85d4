// CoreLink: the bridge over the core's C entry points (RuvelStart,
// RuvelCall, RuvelWaitForEvent, RuvelFree), the only code of the interface
// that calls them.
//
// Threads. Every RuvelCall blocks one thread of a request pool of the link's
// own (RequestPool; never Qt's global pool, whose cap is the number of
// cores: a few slow requests would starve every other user of it). One thread,
// "nimbrel.core.events", waits in RuvelWaitForEvent; the core serves a
// single waiter.
//
// Lifetime. The pool, the event thread and the C layer live until the process
// ends: at exit a pool thread may still be blocked in RuvelCall and the event
// thread in RuvelWaitForEvent, and nothing may join or destroy them then.
// The pool is never deleted and the event thread is detached; the app leaves
// through a quick exit once its event loop has ended (see shell/app_main.h),
// so no destructor runs while those threads are blocked.
#pragma once

#include <atomic>
#include <memory>

#include "client/bridge.h"

namespace nimbrel::ui {

class RequestPool;

class CoreLink final : public Bridge {
 public:
  CoreLink();
  ~CoreLink() override;

  Expected<void> start() override;
  void call(const QByteArray& name, const QByteArray& body, Completion done) override;
  Stop startEvents(StateSink sink) override;

  // Reads a reply text of an entry point and frees it with RuvelFree at once:
  // "{}" gives an empty payload; {"p":X} gives the bytes of X unchanged; a
  // failure object gives NotRunning for the code "not_running", Refused with
  // its message (the hosting library's "ruvel: worker refused the request: "
  // removed) when the code is "refused" or the message is not empty, and
  // Failed "unreadable reply" otherwise; null gives Failed "no reply".
  static Bridge::Reply take(char* text);

  // How many threads the request pool may run at once.
  static constexpr int kMaxRequests = 64;

 private:
  static RequestPool* requestPool();
};

}  // namespace nimbrel::ui
