#include "editors/testing/task_store_script.h"

#include <QTimer>

#include "client/core.h"
#include "environment/app_environment.h"

namespace nimbrel::ui::testing {

TaskStoreScript::TaskStoreScript() {
  script.bridge->autoReply = [this](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
    if (held.count(name) > 0) return std::nullopt;
    return answer(name, body);
  };
}

void TaskStoreScript::changeElsewhere(const QString& id, const std::function<void(TaskItem&)>& edit) {
  edit(store[id]);
  store[id].updatedAt = Date::now();
  bump();
}

int TaskStoreScript::pending(const QString& name) const {
  int n = 0;
  for (const auto& r : script.bridge->requests()) n += r.name == name && !r.answered ? 1 : 0;
  return n;
}

bool TaskStoreScript::release(const QString& name, int nth) {
  const auto& requests = script.bridge->requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].name != name || requests[i].answered) continue;
    if (nth-- > 0) continue;
    script.bridge->reply(static_cast<int>(i), answer(requests[i].name, requests[i].body));
    return true;
  }
  return false;
}

void TaskStoreScript::bump() {
  // The core publishes its new revision after the reply has gone out.
  QTimer::singleShot(0, script.env.get(), [this] { script.bumpRevision(); });
}

Bridge::Reply TaskStoreScript::answer(const QString& name, const Json& body) {
  auto action = [this](const char* n) {
    Json j = Json::object();
    j["id"] = ++actions_;
    j["name"] = n;
    return Bridge::Reply(dumpJson(j));
  };
  auto ids = [&body] {
    QStringList out;
    if (body.contains("ids")) {
      for (const auto& id : body["ids"]) out << json::qstr(id.get<std::string>());
    }
    return out;
  };
  if (name == u"tasks.get") {
    Json list = Json::array();
    for (const QString& id : ids()) {
      auto it = store.constFind(id);
      if (it == store.constEnd()) continue;
      Json t = toJson(*it);
      if (it->localUpdatedAt.isSet()) t["localUpdatedAt"] = json::date(it->localUpdatedAt);
      list.push_back(t);
    }
    return Bridge::Reply(dumpJson(list));
  }
  if (name == u"task.update") {
    TaskItem sent;
    read(body, sent);
    auto it = store.find(sent.id);
    if (it == store.end()) return Bridge::Reply(CoreError::refused("that task no longer exists"));
    // The core keeps its own times and marks the row for sync.
    sent.createdAt = it->createdAt;
    sent.updatedAt = Date::now();
    sent.localUpdatedAt = sent.updatedAt;
    *it = sent;
    bump();
    return action("Edit Task");
  }
  if (name == u"tasks.setCompleted" || name == u"tasks.setFlagged") {
    const bool value = body.value("value", false);
    const bool completing = name == u"tasks.setCompleted";
    for (const QString& id : ids()) {
      auto it = store.find(id);
      if (it == store.end()) continue;
      if (completing) {
        it->completionDate = value ? Date::now() : noDate();
        if (value) it->flagged = false;
      } else {
        it->flagged = value;
      }
    }
    bump();
    return action(completing ? (value ? "Mark as Done" : "Mark as Not Done") : (value ? "Flag" : "Unflag"));
  }
  if (name == u"suggestions") {
    const QString text = json::qstr(body.value("text", std::string())).trimmed();
    Json list = Json::array();
    if (echoSuggestionQuery) {
      list.push_back(body.value("column", std::string()) + "|" + body.value("text", std::string()) + "|" +
                     body.value("category", std::string()));
    }
    for (const QString& n : names) {
      if (n.contains(text, Qt::CaseInsensitive) && n != text && list.size() < 12) list.push_back(json::string(n));
    }
    return Bridge::Reply(dumpJson(list));
  }
  return script.answer(name, body);
}

}  // namespace nimbrel::ui::testing
