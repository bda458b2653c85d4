#include "kit/task_transfer.h"

#include "records/json.h"

namespace nimbrel::ui::taskTransfer {

QByteArray encode(const TaskTransfer& transfer) {
  Json j = Json::object();
  j["ids"] = json::strings(transfer.ids);
  return dumpJson(j);
}

std::optional<TaskTransfer> decode(const QByteArray& bytes) {
  std::optional<Json> j = parseJson(bytes, nullptr);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* ids = json::find(*j, "ids");
  if (ids == nullptr || !ids->is_array()) return std::nullopt;
  TaskTransfer out;
  out.ids.reserve(static_cast<qsizetype>(ids->size()));
  for (const Json& id : *ids) {
    if (!id.is_string()) return std::nullopt;
    out.ids << json::qstr(id.get<std::string>());
  }
  return out;
}

QStringList joinIDs(const QList<QByteArray>& payloads) {
  QStringList out;
  for (const QByteArray& p : payloads) {
    if (std::optional<TaskTransfer> t = decode(p)) out << t->ids;
  }
  return out;
}

}  // namespace nimbrel::ui::taskTransfer
