// TaskItem: the interface's copy of the core's task record, with the same 29
// fields under the same JSON keys.
//
// Reading is lenient: only "id" is required; every other key that is
// missing, null or unreadable takes its default ("{}" for
// recurrenceRuleJSON, noDate() for dates). Writing puts out the 28 keys
// "id" to "updatedAt" in field order, every one always present;
// "localUpdatedAt" is the core's own bookkeeping and is read, never written.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

#include "records/dates.h"
#include "records/json.h"

namespace nimbrel::ui {

struct TaskItem {
  // The core's bound on one task: its record, the name, the notes and every
  // other text together, stays under 4 MiB of JSON ("the task is too large
  // to sync"), so that a pull on another device can take it back. A text of
  // this many UTF-8 bytes can never be kept.
  static constexpr qint64 kMaxRecordBytes = 4LL * 1024 * 1024;

  QString id;
  QString context;
  QString category;
  QString project;
  QString tags;
  QString type;  // "VEVENT" marks a calendar event
  QString status;
  QString name;
  QString notes;
  bool flagged = false;
  bool deleted = false;
  Date startDate;
  Date dueDate;
  Date completionDate;
  qint64 duration = 0;
  QString url;
  qint64 contentLength = 0;
  QString etag;
  QString uid;
  QString location;
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  QString recurrenceRule;
  QString recurrenceRuleJSON = QStringLiteral("{}");
  Date recurrenceUntil;
  Date createdAt;
  Date updatedAt;
  Date localUpdatedAt;

  bool isCompleted() const { return completionDate.isSet(); }

  // A due date is set and the start and due dates both lie at UTC midnight.
  bool isAllDay() const;

  // The address the interface opens for this task: the trimmed url when it
  // reads as an address with a scheme we open, else the first link found in
  // the name, else in the notes. Only http, https and mailto links are
  // returned: task data comes from anywhere, and an address of another
  // scheme (file:, javascript:, a custom handler) is shown as text, never
  // opened.
  std::optional<QUrl> linkURL() const;

  // Equal once the creation and update times are set aside and the four
  // dates are rounded to whole seconds (halves away from zero).
  bool hasSameContent(const TaskItem& other) const;

  // Three-way merge: latest, with every field the draft changed from base
  // taken from the draft; id, createdAt and updatedAt stay latest's,
  // localUpdatedAt is the draft's.
  static TaskItem merge(const TaskItem& draft, const TaskItem& base, const TaskItem& latest);

  // All 29 fields; texts by canonical equivalence, numbers numerically.
  friend bool operator==(const TaskItem& a, const TaskItem& b);
};

size_t qHash(const TaskItem& t, size_t seed = 0);

// Texts equal up to Unicode canonical equivalence.
bool textEquals(const QString& a, const QString& b);

// Whether the interface may open url: http, https or mailto only.
bool isOpenableLink(const QUrl& url);

// The first http(s), www. or e-mail link in text, or nothing.
std::optional<QUrl> detectLink(const QString& text);

void read(const Json& j, TaskItem& out);
Json toJson(const TaskItem& t);

}  // namespace nimbrel::ui
