#include "kit/testing/fake_bridge.h"

#include "records/state.h"

namespace nimbrel::ui::testing {

Expected<void> FakeBridge::start() {
  ++startCalls;
  return startResult;
}

void FakeBridge::call(const QByteArray& name, const QByteArray& body, Completion done) {
  Request r;
  r.name = QString::fromUtf8(name);
  r.bodyBytes = body;
  r.body = parseJson(body, nullptr).value_or(Json());
  r.done = std::move(done);
  requests_.push_back(std::move(r));
  if (autoReply) {
    Request& last = requests_.back();
    if (std::optional<Reply> answer = autoReply(last.name, last.body)) {
      last.answered = true;
      last.done(*answer);
    }
  }
}

Bridge::Stop FakeBridge::startEvents(StateSink sink) {
  sink_ = std::move(sink);
  return [this] { stopped_ = true; };
}

QStringList FakeBridge::names() const {
  QStringList out;
  for (const Request& r : requests_) out << r.name;
  return out;
}

int FakeBridge::count(const QString& name) const {
  int n = 0;
  for (const Request& r : requests_) n += r.name == name ? 1 : 0;
  return n;
}

int FakeBridge::indexOf(const QString& name, int nth) const {
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i].name == name && nth-- == 0) return static_cast<int>(i);
  }
  return -1;
}

int FakeBridge::firstPending(const QString& name) const {
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i].name == name && !requests_[i].answered) return static_cast<int>(i);
  }
  return -1;
}

void FakeBridge::reply(int i, Reply r) {
  Request& req = requests_.at(static_cast<size_t>(i));
  if (req.answered) return;
  req.answered = true;
  req.done(std::move(r));
}

void FakeBridge::publish(const QByteArray& stateJSON) {
  if (sink_ && !stopped_) sink_(stateJSON);
}

QByteArray stateJSON(bool ready, bool loggedIn, qint64 revision) {
  CoreState s;
  s.ready = ready;
  s.revision = revision;
  s.auth.loggedIn = loggedIn;
  Json j = Json::object();
  j["ready"] = s.ready;
  j["revision"] = s.revision;
  j["auth"] = toJson(s.auth);
  j["sync"] = toJson(s.sync);
  j["settings"] = toJson(s.settings);
  return dumpJson(j);
}

}  // namespace nimbrel::ui::testing
