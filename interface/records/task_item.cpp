#include "records/task_item.h"

#include <QRegularExpression>

#include <cmath>

#include "hashing.h"

namespace nimbrel::ui {

namespace {

using namespace json;

bool doubleEquals(double a, double b) { return a == b; }  // 0 == -0; NaN differs

Date roundToSecond(Date d) {
  const qint64 ms = d.msecs();
  const qint64 s = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
  return Date::fromMSecs(s * 1000);
}

size_t hashText(const QString& s, size_t seed) { return ::qHash(s.normalized(QString::NormalizationForm_C), seed); }

}  // namespace

bool textEquals(const QString& a, const QString& b) {
  if (a == b) return true;
  return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool isOpenableLink(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"mailto") return !url.path().isEmpty();
  return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

namespace {

// Whether text holds a ":", an "@" or a "www." (in any case).
bool mayHoldLink(QStringView text) {
  if (text.contains(u':') || text.contains(u'@')) return true;
  for (qsizetype dot = text.indexOf(u'.', 3); dot >= 0; dot = text.indexOf(u'.', dot + 1)) {
    if (text.sliced(dot - 3, 3).compare(u"www", Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<QUrl> detectLink(const QString& text) {
  // Every link holds a ":" (a scheme), a "www." or an "@": a text without
  // them, such as a name of megabytes from another device, is not run
  // through the expression at all (about 20 ms a million characters, at
  // every selection and keystroke).
  if (!mayHoldLink(text)) return std::nullopt;
  // Explicit web and mail addresses, "www." hosts, and bare e-mail
  // addresses; trailing punctuation belongs to the sentence, not the link.
  static const QRegularExpression re(
      QStringLiteral(R"((?:\b(?:https?://|mailto:)[^\s<>"]+)|(?:\bwww\.[^\s<>"]+)|)"
                     R"((?:\b[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}\b))"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  QRegularExpressionMatchIterator it = re.globalMatch(text);
  while (it.hasNext()) {
    QString found = it.next().captured(0);
    while (!found.isEmpty() && QStringLiteral(".,;:!?)]}'\"").contains(found.back())) found.chop(1);
    QString lower = found.toLower();
    QUrl url;
    if (lower.startsWith(u"http://") || lower.startsWith(u"https://") || lower.startsWith(u"mailto:")) {
      url = QUrl(found, QUrl::TolerantMode);
    } else if (lower.startsWith(u"www.")) {
      url = QUrl(QStringLiteral("http://") + found, QUrl::TolerantMode);
    } else {
      url = QUrl(QStringLiteral("mailto:") + found, QUrl::TolerantMode);
    }
    if (isOpenableLink(url)) return url;
  }
  return std::nullopt;
}

bool TaskItem::isAllDay() const {
  return dueDate > noDate() && isUTCMidnight(startDate) && isUTCMidnight(dueDate);
}

std::optional<QUrl> TaskItem::linkURL() const {
  const QString trimmed = url.trimmed();
  if (!trimmed.isEmpty()) {
    QUrl u(trimmed, QUrl::StrictMode);
    if (u.isValid() && !u.scheme().isEmpty() && isOpenableLink(u)) return u;
  }
  if (!name.isEmpty()) {
    if (auto found = detectLink(name)) return found;
  }
  if (!notes.isEmpty()) {
    if (auto found = detectLink(notes)) return found;
  }
  return std::nullopt;
}

bool TaskItem::hasSameContent(const TaskItem& other) const {
  TaskItem a = *this;
  TaskItem b = other;
  for (TaskItem* t : {&a, &b}) {
    t->createdAt = t->updatedAt = t->localUpdatedAt = noDate();
    t->startDate = roundToSecond(t->startDate);
    t->dueDate = roundToSecond(t->dueDate);
    t->completionDate = roundToSecond(t->completionDate);
    t->recurrenceUntil = roundToSecond(t->recurrenceUntil);
  }
  return a == b;
}

TaskItem TaskItem::merge(const TaskItem& draft, const TaskItem& base, const TaskItem& latest) {
  TaskItem r = latest;
  auto text = [&](QString TaskItem::*f) {
    if (!textEquals(draft.*f, base.*f)) r.*f = draft.*f;
  };
  auto flag = [&](bool TaskItem::*f) {
    if (draft.*f != base.*f) r.*f = draft.*f;
  };
  auto date = [&](Date TaskItem::*f) {
    if (draft.*f != base.*f) r.*f = draft.*f;
  };
  auto integer = [&](qint64 TaskItem::*f) {
    if (draft.*f != base.*f) r.*f = draft.*f;
  };
  auto real = [&](double TaskItem::*f) {
    if (!doubleEquals(draft.*f, base.*f)) r.*f = draft.*f;
  };
  text(&TaskItem::context);
  text(&TaskItem::category);
  text(&TaskItem::project);
  text(&TaskItem::tags);
  text(&TaskItem::type);
  text(&TaskItem::status);
  text(&TaskItem::name);
  text(&TaskItem::notes);
  flag(&TaskItem::flagged);
  flag(&TaskItem::deleted);
  date(&TaskItem::startDate);
  date(&TaskItem::dueDate);
  date(&TaskItem::completionDate);
  integer(&TaskItem::duration);
  text(&TaskItem::url);
  integer(&TaskItem::contentLength);
  text(&TaskItem::etag);
  text(&TaskItem::uid);
  text(&TaskItem::location);
  real(&TaskItem::latitude);
  real(&TaskItem::longitude);
  real(&TaskItem::altitude);
  text(&TaskItem::recurrenceRule);
  text(&TaskItem::recurrenceRuleJSON);
  date(&TaskItem::recurrenceUntil);
  r.localUpdatedAt = draft.localUpdatedAt;
  return r;
}

bool operator==(const TaskItem& a, const TaskItem& b) {
  return textEquals(a.id, b.id) && textEquals(a.context, b.context) && textEquals(a.category, b.category) &&
         textEquals(a.project, b.project) && textEquals(a.tags, b.tags) && textEquals(a.type, b.type) &&
         textEquals(a.status, b.status) && textEquals(a.name, b.name) && textEquals(a.notes, b.notes) &&
         a.flagged == b.flagged && a.deleted == b.deleted && a.startDate == b.startDate && a.dueDate == b.dueDate &&
         a.completionDate == b.completionDate && a.duration == b.duration && textEquals(a.url, b.url) &&
         a.contentLength == b.contentLength && textEquals(a.etag, b.etag) && textEquals(a.uid, b.uid) &&
         textEquals(a.location, b.location) && doubleEquals(a.latitude, b.latitude) &&
         doubleEquals(a.longitude, b.longitude) && doubleEquals(a.altitude, b.altitude) &&
         textEquals(a.recurrenceRule, b.recurrenceRule) && textEquals(a.recurrenceRuleJSON, b.recurrenceRuleJSON) &&
         a.recurrenceUntil == b.recurrenceUntil && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt &&
         a.localUpdatedAt == b.localUpdatedAt;
}

size_t qHash(const TaskItem& t, size_t seed) {
  for (const QString* s : {&t.id, &t.context, &t.category, &t.project, &t.tags, &t.type, &t.status, &t.name, &t.notes}) {
    seed = hashText(*s, seed);
  }
  seed = ::qHash(t.flagged, seed);
  seed = ::qHash(t.deleted, seed);
  seed = qHash(t.startDate, seed);
  seed = qHash(t.dueDate, seed);
  seed = qHash(t.completionDate, seed);
  seed = ::qHash(t.duration, seed);
  seed = hashText(t.url, seed);
  seed = ::qHash(t.contentLength, seed);
  seed = hashText(t.etag, seed);
  seed = hashText(t.uid, seed);
  seed = hashText(t.location, seed);
  seed = hashDouble(t.latitude, seed);
  seed = hashDouble(t.longitude, seed);
  seed = hashDouble(t.altitude, seed);
  seed = hashText(t.recurrenceRule, seed);
  seed = hashText(t.recurrenceRuleJSON, seed);
  seed = qHash(t.recurrenceUntil, seed);
  seed = qHash(t.createdAt, seed);
  seed = qHash(t.updatedAt, seed);
  return qHash(t.localUpdatedAt, seed);
}

void read(const Json& j, TaskItem& t) {
  requireObject(j);
  t = TaskItem{};
  t.id = readString(require(j, "id"));
  t.context = lenientString(j, "context");
  t.category = lenientString(j, "category");
  t.project = lenientString(j, "project");
  t.tags = lenientString(j, "tags");
  t.type = lenientString(j, "type");
  t.status = lenientString(j, "status");
  t.name = lenientString(j, "name");
  t.notes = lenientString(j, "notes");
  t.flagged = lenientBool(j, "flagged");
  t.deleted = lenientBool(j, "deleted");
  t.startDate = dateOrDefault(j, "startDate");
  t.dueDate = dateOrDefault(j, "dueDate");
  t.completionDate = dateOrDefault(j, "completionDate");
  t.duration = lenientInt64(j, "duration");
  t.url = lenientString(j, "url");
  t.contentLength = lenientInt64(j, "contentLength");
  t.etag = lenientString(j, "etag");
  t.uid = lenientString(j, "uid");
  t.location = lenientString(j, "location");
  t.latitude = lenientDouble(j, "latitude");
  t.longitude = lenientDouble(j, "longitude");
  t.altitude = lenientDouble(j, "altitude");
  t.recurrenceRule = lenientString(j, "recurrenceRule");
  t.recurrenceRuleJSON = lenientString(j, "recurrenceRuleJSON");
  if (t.recurrenceRuleJSON.isEmpty()) t.recurrenceRuleJSON = QStringLiteral("{}");
  t.recurrenceUntil = dateOrDefault(j, "recurrenceUntil");
  t.createdAt = dateOrDefault(j, "createdAt");
  t.updatedAt = dateOrDefault(j, "updatedAt");
  t.localUpdatedAt = dateOrDefault(j, "localUpdatedAt");
}

Json toJson(const TaskItem& t) {
  Json j = Json::object();
  j["id"] = string(t.id);
  j["context"] = string(t.context);
  j["category"] = string(t.category);
  j["project"] = string(t.project);
  j["tags"] = string(t.tags);
  j["type"] = string(t.type);
  j["status"] = string(t.status);
  j["name"] = string(t.name);
  j["notes"] = string(t.notes);
  j["flagged"] = t.flagged;
  j["deleted"] = t.deleted;
  j["startDate"] = date(t.startDate);
  j["dueDate"] = date(t.dueDate);
  j["completionDate"] = date(t.completionDate);
  j["duration"] = t.duration;
  j["url"] = string(t.url);
  j["contentLength"] = t.contentLength;
  j["etag"] = string(t.etag);
  j["uid"] = string(t.uid);
  j["location"] = string(t.location);
  j["latitude"] = number(t.latitude);
  j["longitude"] = number(t.longitude);
  j["altitude"] = number(t.altitude);
  j["recurrenceRule"] = string(t.recurrenceRule);
  j["recurrenceRuleJSON"] = string(t.recurrenceRuleJSON);
  j["recurrenceUntil"] = date(t.recurrenceUntil);
  j["createdAt"] = date(t.createdAt);
  j["updatedAt"] = date(t.updatedAt);
  return j;
}

}  // namespace nimbrel::ui
