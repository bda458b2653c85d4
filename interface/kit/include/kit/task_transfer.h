// TaskTransfer: the tasks a drag carries inside the app, as their IDs only
// (receivers act on the tasks through the core, never on copies).
//
// On the drag it travels as JSON ({"ids": [...]}, compact) under the app's
// own type and no other (not as plain text either), so that only the app's
// own drop targets take it: dropped on a text field it would paste names.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

namespace nimbrel::ui {

struct TaskTransfer {
  QStringList ids;  // in the order the drag source listed them; duplicates stay

  friend bool operator==(const TaskTransfer&, const TaskTransfer&) = default;
};

namespace taskTransfer {

// The app's own type of the payload (also what its paste command accepts).
inline constexpr const char kMimeType[] = "com.nimbrel.task-reference";

// {"ids":["a","b"]}.
QByteArray encode(const TaskTransfer& transfer);
// An object whose "ids" is an array of strings; other keys are ignored.
// Anything else does not decode.
std::optional<TaskTransfer> decode(const QByteArray& json);
// The IDs of every payload that decodes, joined in the order received.
QStringList joinIDs(const QList<QByteArray>& payloads);

}  // namespace taskTransfer
}  // namespace nimbrel::ui
