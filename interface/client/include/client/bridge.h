// The door to the core: starting it, running one named request, and
// delivering every published application state.
//
// CoreLink is the real door (the core's C entry points); tests give Core a
// fake that answers from a script. Core is the only user.
#pragma once

#include <QByteArray>

#include <functional>

#include "client/expected.h"

namespace nimbrel::ui {

class Bridge {
 public:
  // The payload of a reply exactly as the core wrote it (empty for "{}"),
  // or the failure.
  using Reply = Expected<QByteArray>;
  using Completion = std::function<void(Reply)>;
  using StateSink = std::function<void(QByteArray)>;
  using Stop = std::function<void()>;

  virtual ~Bridge() = default;

  // Starts the core. Called once, on the main thread, which it blocks.
  virtual Expected<void> start() = 0;

  // Runs the request without blocking the caller; done is called exactly
  // once, on any thread. Requests run side by side; replies come back in any
  // order.
  virtual void call(const QByteArray& name, const QByteArray& body, Completion done) = 0;

  // Hands the JSON of each newly published state to sink, on any thread,
  // until the returned Stop is called. Called at most once per bridge.
  virtual Stop startEvents(StateSink sink) = 0;
};

}  // namespace nimbrel::ui
