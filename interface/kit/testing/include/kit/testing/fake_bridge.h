// A bridge for tests: records every request and answers from a script, in
// whatever order the test releases the replies; publishes states on demand.
// Main thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

#include "client/bridge.h"
#include "records/json.h"

namespace nimbrel::ui::testing {

class FakeBridge : public Bridge {
 public:
  struct Request {
    QString name;
    Json body;
    QByteArray bodyBytes;
    Completion done;
    bool answered = false;
  };

  // What start() returns; how often it ran.
  Expected<void> startResult;
  int startCalls = 0;

  // Answers a request at once when it returns a reply; otherwise the request
  // waits for reply().
  std::function<std::optional<Reply>(const QString& name, const Json& body)> autoReply;

  Expected<void> start() override;
  void call(const QByteArray& name, const QByteArray& body, Completion done) override;
  Stop startEvents(StateSink sink) override;

  // Every request so far, in the order they were sent.
  const std::deque<Request>& requests() const { return requests_; }
  QStringList names() const;
  int count(const QString& name) const;
  // The index of the nth (0-based) request of that name, or -1.
  int indexOf(const QString& name, int nth = 0) const;
  // The index of the first unanswered request of that name, or -1.
  int firstPending(const QString& name) const;

  // Answers request i: with a payload (the JSON text of the result, "" for
  // "{}"), or a failure.
  void reply(int i, Reply r);
  void replyPayload(int i, const QByteArray& payload) { reply(i, Reply(payload)); }

  // Hands a state's JSON to the listener, as the event thread would.
  void publish(const QByteArray& stateJSON);
  bool listening() const { return static_cast<bool>(sink_); }
  bool eventsStopped() const { return stopped_; }

 private:
  std::deque<Request> requests_;
  StateSink sink_;
  bool stopped_ = false;
};

// The JSON of a published state: ready, with the account's login flag.
QByteArray stateJSON(bool ready, bool loggedIn, qint64 revision = 1);

}  // namespace nimbrel::ui::testing
