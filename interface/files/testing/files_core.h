// For the files tests: a scripted core that also answers the file requests.
// "files.forTask" lists `taskFiles` of the task, "file.cached" answers from
// `cached`, "file.rendition" from `copies` (else refused as the core does
// for a deleted file), "file.streamURL" with `streamURL`. Requests whose
// names are in `held` wait for release(). Main thread only.
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/scripted_core.h"
#include "records/file_item.h"

namespace nimbrel::ui::testing {

struct FilesCore {
  ScriptedCore sc;
  QMap<QString, QList<FileItem>> taskFiles;
  QMap<QString, QString> cached, copies;
  QString streamURL;
  std::set<QString> held;
  // "files.list": the first `limit` of these; total, unless set, their count.
  QList<FileItem> gallery;
  std::optional<qint64> galleryTotal;

  FilesCore() {
    sc.bridge->autoReply = [this](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
      if (held.count(name) > 0) return std::nullopt;
      return answer(name, body);
    };
  }

  Bridge::Reply answer(const QString& name, const Json& body) {
    auto text = [&](const char* key) { return json::qstr(body.value(key, std::string())); };
    if (name == u"files.forTask") {
      Json list = Json::array();
      for (const FileItem& f : taskFiles.value(text("text"))) list.push_back(fileJSON(f));
      return Bridge::Reply(dumpJson(list));
    }
    if (name == u"files.list") {
      if (sc.failing.count(name) > 0) return Bridge::Reply(CoreError::refused("the core is busy"));
      const qint64 limit = body.value("limit", qint64(0));
      Json list = Json::array();
      for (qint64 i = 0; i < std::min<qint64>(limit, gallery.size()); ++i) list.push_back(fileJSON(gallery[i]));
      Json j = Json::object();
      j["files"] = list;
      j["total"] = galleryTotal.value_or(gallery.size());
      return Bridge::Reply(dumpJson(j));
    }
    if (name == u"file.cached") {
      if (!cached.contains(text("id"))) return Bridge::Reply(QByteArray("null"));
      Json j = Json::object();
      j["path"] = cached[text("id")].toStdString();
      return Bridge::Reply(dumpJson(j));
    }
    if (name == u"file.rendition") {
      if (!copies.contains(text("id"))) return Bridge::Reply(CoreError::refused("that file no longer exists"));
      Json j = Json::object();
      j["path"] = copies[text("id")].toStdString();
      return Bridge::Reply(dumpJson(j));
    }
    if (name == u"file.streamURL") {
      Json j = Json::object();
      j["text"] = streamURL.toStdString();
      return Bridge::Reply(dumpJson(j));
    }
    if (name == u"file.rename" || name == u"files.delete") {
      // The action, as the core answers an edit (0: nothing to undo).
      Json j = Json::object();
      j["id"] = 0;
      j["name"] = "";
      return Bridge::Reply(dumpJson(j));
    }
    return sc.answer(name, body);
  }

  // The record as the core sends it, with its unsynced change.
  static Json fileJSON(const FileItem& f) {
    Json j = toJson(f);
    if (f.localUpdatedAt.isSet()) j["localUpdatedAt"] = json::date(f.localUpdatedAt);
    return j;
  }

  // Answers the first waiting request of that name.
  void release(const QString& name) {
    const int i = sc.bridge->firstPending(name);
    ASSERT_GE(i, 0) << name.toStdString();
    sc.bridge->reply(i, answer(name, sc.bridge->requests()[i].body));
  }
  const Json& body(const QString& name, int nth = 0) const {
    return sc.bridge->requests()[sc.bridge->indexOf(name, nth)].body;
  }
  Core* core() { return sc.env->core(); }
  int count(const QString& name) const { return sc.bridge->count(name); }

  static FileItem file(const QString& id, const QString& name, bool uploaded = true) {
    FileItem f;
    f.id = id;
    f.taskID = QStringLiteral("t1");
    f.name = name;
    f.size = 1234;
    if (!uploaded) f.localUpdatedAt = Date::fromMSecs(1'700'000'000'000);
    return f;
  }
};

}  // namespace nimbrel::ui::testing
