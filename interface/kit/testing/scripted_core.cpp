#include "kit/testing/scripted_core.h"

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui::testing {

ScriptedCore::ScriptedCore() : bridge(std::make_shared<FakeBridge>()) {
  env = std::make_unique<AppEnvironment>(bridge, AppEnvironment::Options{"/d", "/c", std::nullopt, true});
  auto loc = std::make_unique<FakeLocation>();
  location = loc.get();
  env->setLocationProvider(std::move(loc));
  bridge->autoReply = [this](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
    if (held.count(name) > 0) return std::nullopt;
    return answer(name, body);
  };
  env->start();
  spinUntil([&] { return env->core()->isReady(); });
}

ScriptedCore::~ScriptedCore() = default;

QList<TaskItem> ScriptedCore::makeTasks(int n) {
  QList<TaskItem> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    TaskItem t;
    t.id = QStringLiteral("t%1").arg(i);
    t.name = QStringLiteral("Task %1").arg(i);
    t.context = QStringLiteral("Home");
    t.category = QStringLiteral("Errands");
    t.project = QStringLiteral("Groceries");
    out << t;
  }
  return out;
}

Bridge::Reply ScriptedCore::answer(const QString& name, const Json& body) {
  auto action = [this](const char* n) {
    Json j = Json::object();
    j["id"] = ++actions_;
    j["name"] = n;
    return j;
  };
  auto reply = [](const Json& j) { return Bridge::Reply(dumpJson(j)); };
  if (name == u"configure") return Bridge::Reply(stateJSON(true, true));
  if (failing.count(name) > 0) return Bridge::Reply(CoreError::refused("the core is busy"));
  if (name == u"events") return Bridge::Reply(eventsJSON);
  if (name == u"tasks.list") {
    qint64 limit = body.contains("limit") && body["limit"].is_number() ? body["limit"].get<qint64>() : 300;
    if (limit <= 0) limit = 300;
    limit = std::min(limit, ceiling);
    QList<TaskItem> held;
    for (const TaskItem& t : tasks) {
      if (!listFilter || listFilter(t, body)) held << t;
    }
    Json list = Json::array();
    for (int i = 0; i < held.size() && i < limit; ++i) {
      Json t = toJson(held[i]);
      // The core's own bookkeeping, which the record never writes.
      if (held[i].localUpdatedAt.isSet()) t["localUpdatedAt"] = json::date(held[i].localUpdatedAt);
      list.push_back(t);
    }
    Json j = Json::object();
    j["tasks"] = list;
    j["total"] = held.size();
    return reply(j);
  }
  if (name == u"tasks.contains") {
    const QString id = json::qstr(body.value("id", std::string()));
    const Json query = body.value("query", Json::object());
    for (const TaskItem& t : tasks) {
      if (t.id == id) return reply(!listFilter || listFilter(t, query));
    }
    return reply(false);
  }
  if (name == u"files.summaries") {
    Json j = Json::object();
    for (const auto& id : body["ids"]) {
      const QString key = json::qstr(id.get<std::string>());
      auto it = summaries.constFind(key);
      if (it == summaries.constEnd()) continue;
      Json s = Json::object();
      s["count"] = it->count;
      s["firstName"] = json::string(it->firstName);
      if (it->preview) s["preview"] = toJson(*it->preview);
      j[id.get<std::string>()] = s;
    }
    return reply(j);
  }
  if (name == u"placement") return reply(toJson(placement));
  if (name == u"sidebar") return Bridge::Reply(sidebarJSON);
  if (name == u"projects") {
    Json list = Json::array();
    for (const NameCount& p : projects.value(json::qstr(body.value("category", std::string())))) {
      Json e = Json::object();
      e["name"] = json::string(p.name);
      e["open"] = p.open;
      list.push_back(e);
    }
    return reply(list);
  }
  if (name == u"task.add") {
    const QString taskName = json::qstr(body["name"].get<std::string>());
    if (refusedNames.count(taskName) > 0) return Bridge::Reply(CoreError::refused("the task needs a name"));
    TaskItem t;
    t.id = QStringLiteral("new-%1").arg(actions_ + 1);
    t.name = taskName;
    const Json& p = body["placement"];
    t.context = json::qstr(p.value("context", std::string()));
    t.category = json::qstr(p.value("category", std::string()));
    t.project = json::qstr(p.value("project", std::string()));
    tasks << t;
    Json j = Json::object();
    j["task"] = toJson(t);
    j["action"] = action("New Task");
    return reply(j);
  }
  if (name == u"files.add") {
    Json j = Json::object();
    j["action"] = action("Add Files");
    return reply(j);
  }
  if (name == u"tasks.get") {
    Json list = Json::array();
    for (const auto& id : body["ids"]) {
      for (const TaskItem& t : tasks) {
        if (t.id == json::qstr(id.get<std::string>())) list.push_back(toJson(t));
      }
    }
    return reply(list);
  }
  if (name == u"settings.update") return reply(body);
  if (name == u"task.update") {
    if (refusedNames.count(json::qstr(body.value("name", std::string()))) > 0) {
      return Bridge::Reply(CoreError::refused("that task no longer exists"));
    }
    return reply(action("Edit"));
  }
  if (name == u"tasks.move") return reply(action("Move"));
  if (name == u"tasks.setCompleted") return reply(action("Mark as Done"));
  if (name == u"tasks.setFlagged") return reply(action("Flag"));
  if (name == u"tasks.delete") return reply(action("Delete"));
  return Bridge::Reply(QByteArray());
}

bool ScriptedCore::release(const QString& name) {
  const int i = bridge->firstPending(name);
  if (i < 0) return false;
  const auto& r = bridge->requests().at(static_cast<size_t>(i));
  bridge->reply(i, answer(r.name, r.body));
  return true;
}

const Json& ScriptedCore::body(const QString& name, int nth) const {
  static const Json none;
  const int i = bridge->indexOf(name, nth);
  return i < 0 ? none : bridge->requests().at(static_cast<size_t>(i)).body;
}

QStringList ScriptedCore::namesSince(int mark) const { return bridge->names().mid(mark); }

void ScriptedCore::bumpRevision() {
  CoreState s = env->core()->state();
  ++s.revision;
  env->core()->setState(s);
}

void ScriptedCore::scriptTwoProblems() {
  auto scripted = bridge->autoReply;
  bridge->autoReply = [scripted](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
    if (name == u"problems") {
      return Bridge::Reply(QByteArray(
          R"([{"table":"tasks","id":"t1","name":"Plan trip","error":"names like that are not allowed","attempts":1,"blocked":true},)"
          R"({"table":"files","id":"f1","name":"photo.jpg","error":"the connection was lost","attempts":3,"blocked":false}])"));
    }
    return scripted(name, body);
  };
  editState([](CoreState& s) { s.problems = 2; });
}

void ScriptedCore::editState(const std::function<void(CoreState&)>& edit) {
  CoreState s = env->core()->state();
  edit(s);
  ++s.revision;
  env->core()->setState(s);
}

void ScriptedCore::setSettings(const std::function<void(CoreSettings&)>& edit) {
  CoreSettings s = env->core()->state().settings;
  edit(s);
  env->core()->setSettings(s);
}

}  // namespace nimbrel::ui::testing
