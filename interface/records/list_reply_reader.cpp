// The one-pass reader of "tasks.list" and "changes" replies (see
// replies.h).
//
// A page of tasks is the largest reply the list waits for, and building the
// JSON tree first cost more than the core took to answer: with an ordered
// object every key is checked against the keys before it, thirty times per
// task. This reader follows the parser's events instead and fills the
// tasks as their keys go by, to the same rules as read(const Json&,
// TaskItem&): a key that repeats takes its later value, a lenient field
// that is null or of another type takes its default, unknown keys are
// passed over. The changes' tasks only feed the desktop search's index,
// which keeps a name's shown part: their names are decoded no further than
// that, so a page of names of megabytes is not held whole in UTF-16 on its
// way to the index. Whatever would fail the general reader (a missing or
// unreadable "id", "tasks" or "total", a task that is not an object,
// broken JSON) makes this one give up, and the general reader then reads
// the reply and words the failure.
#include <iterator>
#include <string_view>

#include "records/replies.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

namespace {

enum class Kind { Text, Flag, Instant, Integer, Real };

struct Field {
  std::string_view key;
  Kind kind;
  QString TaskItem::*text = nullptr;
  bool TaskItem::*flag = nullptr;
  Date TaskItem::*instant = nullptr;
  qint64 TaskItem::*integer = nullptr;
  double TaskItem::*real = nullptr;
};

constexpr Field text(std::string_view key, QString TaskItem::*m) { return {key, Kind::Text, m}; }
constexpr Field flag(std::string_view key, bool TaskItem::*m) { return {key, Kind::Flag, nullptr, m}; }
constexpr Field instant(std::string_view key, Date TaskItem::*m) {
  return {key, Kind::Instant, nullptr, nullptr, m};
}
constexpr Field integer(std::string_view key, qint64 TaskItem::*m) {
  return {key, Kind::Integer, nullptr, nullptr, nullptr, m};
}
constexpr Field real(std::string_view key, double TaskItem::*m) {
  return {key, Kind::Real, nullptr, nullptr, nullptr, nullptr, m};
}

// Every key read(const Json&, TaskItem&) reads, "id" first.
constexpr Field kFields[] = {
    text("id", &TaskItem::id),
    text("context", &TaskItem::context),
    text("category", &TaskItem::category),
    text("project", &TaskItem::project),
    text("tags", &TaskItem::tags),
    text("type", &TaskItem::type),
    text("status", &TaskItem::status),
    text("name", &TaskItem::name),
    text("notes", &TaskItem::notes),
    flag("flagged", &TaskItem::flagged),
    flag("deleted", &TaskItem::deleted),
    instant("startDate", &TaskItem::startDate),
    instant("dueDate", &TaskItem::dueDate),
    instant("completionDate", &TaskItem::completionDate),
    integer("duration", &TaskItem::duration),
    text("url", &TaskItem::url),
    integer("contentLength", &TaskItem::contentLength),
    text("etag", &TaskItem::etag),
    text("uid", &TaskItem::uid),
    text("location", &TaskItem::location),
    real("latitude", &TaskItem::latitude),
    real("longitude", &TaskItem::longitude),
    real("altitude", &TaskItem::altitude),
    text("recurrenceRule", &TaskItem::recurrenceRule),
    text("recurrenceRuleJSON", &TaskItem::recurrenceRuleJSON),
    instant("recurrenceUntil", &TaskItem::recurrenceUntil),
    instant("createdAt", &TaskItem::createdAt),
    instant("updatedAt", &TaskItem::updatedAt),
    instant("localUpdatedAt", &TaskItem::localUpdatedAt),
};
constexpr int kId = 0;

constexpr int kFieldCount = static_cast<int>(std::size(kFields));

// The field of key, or null. Tasks come with their keys in this order, so
// the search starts after the previous key's field.
const Field* fieldFor(std::string_view key, const Field* previous) {
  const int start = previous == nullptr ? 0 : static_cast<int>(previous - kFields) + 1;
  for (int i = 0; i < kFieldCount; ++i) {
    const Field& f = kFields[(start + i) % kFieldCount];
    if (f.key == key) return &f;
  }
  return nullptr;
}

// Which reply is read: a list's ("tasks" and its "total") or the changes'
// ("tasks" and the "next" cursor).
enum class Of { List, Changes };

// What either reply holds.
struct Read {
  QList<TaskItem> tasks;
  qint64 total = 0;
  double next = 0;
};

// The parser's events for one reply. A handler that returns false stops
// the parse: the reply is then left to the general reader.
class Reader : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(Of of) : of_(of) {}

  // After a parse that went through: the reply, or nothing for null.
  std::optional<Read> result() && { return std::move(reply_); }
  bool finished() const { return where_ == Where::Done; }

  bool null() override {
    if (skipping()) return true;
    switch (where_) {
      case Where::Top:
        where_ = Where::Done;  // null reads as no reply
        return true;
      case Where::Task:
        return clearField();
      case Where::Reply:
        return takeUnknown();
      default:
        return false;
    }
  }

  bool boolean(bool v) override {
    if (skipping()) return true;
    if (where_ == Where::Reply) return takeUnknown();
    if (where_ != Where::Task) return false;
    if (field_ == nullptr) return endValue();
    if (field_->kind != Kind::Flag) return clearField();
    task().*(field_->flag) = v;
    return endValue();
  }

  bool number_integer(number_integer_t v) override {
    if (skipping()) return true;
    if (where_ == Where::Reply) return count(static_cast<double>(v), v);
    if (where_ != Where::Task) return false;
    if (field_ == nullptr) return endValue();
    if (field_->kind == Kind::Integer) {
      task().*(field_->integer) = v;
    } else if (field_->kind == Kind::Real) {
      task().*(field_->real) = static_cast<double>(v);
    } else {
      return clearField();
    }
    return endValue();
  }

  bool number_unsigned(number_unsigned_t v) override {
    // As the general reader takes it: a real field reads it as a double,
    // everything else as a qint64 (wrapping past the largest one).
    if (!skipping() && where_ == Where::Task && field_ != nullptr && field_->kind == Kind::Real) {
      task().*(field_->real) = static_cast<double>(v);
      return endValue();
    }
    if (!skipping() && where_ == Where::Reply && of_ == Of::Changes && pending_ == Pending::Count) {
      return count(static_cast<double>(v), 0);
    }
    return number_integer(static_cast<number_integer_t>(v));
  }

  bool number_float(number_float_t v, const string_t&) override {
    if (skipping()) return true;
    if (where_ == Where::Reply) {
      if (pending_ != Pending::Count) return takeUnknown();
      if (of_ == Of::Changes) return count(v, 0);
      // "total" takes a float only with a whole value in range.
      std::optional<qint64> whole = json::wholeInt64(v);
      return whole && count(0, *whole);
    }
    if (where_ != Where::Task) return false;
    if (field_ == nullptr) return endValue();
    if (field_->kind == Kind::Integer) {
      task().*(field_->integer) = json::truncatedInt64(v);
    } else if (field_->kind == Kind::Real) {
      task().*(field_->real) = v;
    } else {
      return clearField();
    }
    return endValue();
  }

  bool string(string_t& v) override {
    if (skipping()) return true;
    if (where_ == Where::Reply) return pending_ == Pending::Other && takeUnknown();
    if (where_ != Where::Task) return false;
    if (field_ == nullptr) return endValue();
    if (field_ == &kFields[kId]) seenID_ = true;
    if (field_->kind == Kind::Text) {
      task().*(field_->text) = text(v);
    } else if (field_->kind == Kind::Instant) {
      std::optional<Date> d = parseDate(json::qstr(v));
      task().*(field_->instant) = d ? *d : noDate();
    } else {
      return clearField();
    }
    return endValue();
  }

  bool binary(binary_t&) override { return false; }  // JSON text has none

  bool start_object(std::size_t) override {
    if (skipping()) return enter();
    switch (where_) {
      case Where::Top:
        reply_.emplace();
        where_ = Where::Reply;
        return true;
      case Where::Tasks:
        reply_->tasks.append(TaskItem{});
        where_ = Where::Task;
        seenID_ = false;
        lastField_ = nullptr;
        return true;
      case Where::Task:
        return nested();
      case Where::Reply:
        return pending_ == Pending::Other && enter();
      default:
        return false;
    }
  }

  bool end_object() override {
    if (skipping()) return leave();
    if (where_ == Where::Task) {
      if (!seenID_) return false;
      TaskItem& t = task();
      if (t.recurrenceRuleJSON.isEmpty()) t.recurrenceRuleJSON = QStringLiteral("{}");
      where_ = Where::Tasks;
      return true;
    }
    if (where_ == Where::Reply) {
      if (!seenTasks_ || !seenCount_) return false;
      where_ = Where::Done;
      return true;
    }
    return false;
  }

  bool start_array(std::size_t) override {
    if (skipping()) return enter();
    if (where_ == Where::Task) return nested();
    if (where_ != Where::Reply) return false;
    if (pending_ == Pending::Other) return enter();
    // A second "tasks" would replace the first: left to the general reader.
    if (pending_ != Pending::Tasks || seenTasks_) return false;
    where_ = Where::Tasks;
    return true;
  }

  bool end_array() override {
    if (skipping()) return leave();
    if (where_ != Where::Tasks) return false;
    seenTasks_ = true;
    where_ = Where::Reply;
    pending_ = Pending::None;
    return true;
  }

  bool key(string_t& k) override {
    if (skipping()) return true;
    if (where_ == Where::Task) {
      field_ = fieldFor(k, lastField_);
      if (field_ != nullptr) lastField_ = field_;
      return true;
    }
    if (where_ != Where::Reply) return false;
    pending_ = k == "tasks"                                   ? Pending::Tasks
               : k == (of_ == Of::List ? "total" : "next") ? Pending::Count
                                                           : Pending::Other;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Where { Top, Reply, Tasks, Task, Done };
  // The reply's key whose value comes next.
  enum class Pending { None, Tasks, Count, Other };

  TaskItem& task() { return reply_->tasks.last(); }
  bool skipping() const { return depth_ > 0; }

  // Values passed over: an unknown key's, or a lenient field's nested one.
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    if (depth_ == 0) endValue();
    return true;
  }

  bool endValue() {
    field_ = nullptr;
    if (where_ == Where::Reply) pending_ = Pending::None;
    return true;
  }

  // A value of no use to the field: its default, but never for "id".
  bool clearField() {
    if (field_ == nullptr) return endValue();
    if (field_ == &kFields[kId]) return false;
    TaskItem& t = task();
    switch (field_->kind) {
      case Kind::Text:
        t.*(field_->text) = QString();
        break;
      case Kind::Flag:
        t.*(field_->flag) = false;
        break;
      case Kind::Instant:
        t.*(field_->instant) = noDate();
        break;
      case Kind::Integer:
        t.*(field_->integer) = 0;
        break;
      case Kind::Real:
        t.*(field_->real) = 0;
        break;
    }
    return endValue();
  }

  // An array or object under a task's key.
  bool nested() {
    if (field_ != nullptr && !clearField()) return false;
    field_ = nullptr;
    return enter();
  }

  bool takeUnknown() { return pending_ == Pending::Other && endValue(); }

  // The reply's "total" (a list's) or "next" (the changes').
  bool count(double next, qint64 total) {
    if (pending_ == Pending::Other) return endValue();
    if (pending_ != Pending::Count) return false;
    reply_->total = total;
    reply_->next = next;
    seenCount_ = true;
    return endValue();
  }

  // A text field's value as the tasks hold it: a list's whole (its rows
  // are what the editor starts from); the changes' names as the search
  // index keeps them (IndexItemForTask), decoded no further than that.
  QString text(const std::string& v) const {
    if (of_ == Of::Changes && field_->text == &TaskItem::name) return shownTextOfUtf8(v);
    return json::qstr(v);
  }

  Of of_;
  std::optional<Read> reply_;
  Where where_ = Where::Top;
  Pending pending_ = Pending::None;
  const Field* field_ = nullptr;      // the task's key whose value comes next; null for an unknown key
  const Field* lastField_ = nullptr;  // the task's last known key
  bool seenID_ = false;
  bool seenTasks_ = false;
  bool seenCount_ = false;
  int depth_ = 0;
};

std::optional<std::optional<Read>> readInOnePass(QByteArrayView bytes, Of of) {
  Reader reader(of);
  const bool parsed = Json::sax_parse(bytes.begin(), bytes.end(), &reader);
  if (!parsed || !reader.finished()) return std::nullopt;
  return std::move(reader).result();
}

}  // namespace

bool readListReplyInOnePass(QByteArrayView bytes, std::optional<ListReply>& reply) {
  std::optional<std::optional<Read>> read = readInOnePass(bytes, Of::List);
  if (!read) return false;
  reply.reset();
  if (*read) reply = ListReply{std::move((*read)->tasks), (*read)->total};
  return true;
}

bool readChangesReplyInOnePass(QByteArrayView bytes, std::optional<ChangesReply>& reply) {
  std::optional<std::optional<Read>> read = readInOnePass(bytes, Of::Changes);
  if (!read) return false;
  reply.reset();
  if (*read) reply = ChangesReply{std::move((*read)->tasks), (*read)->next};
  return true;
}

template <>
std::optional<std::optional<ListReply>> decodeJson<std::optional<ListReply>>(QByteArrayView bytes, QString* error) {
  std::optional<ListReply> reply;
  if (readListReplyInOnePass(bytes, reply)) return reply;
  std::optional<Json> j = parseJson(bytes, error);
  if (!j) return std::nullopt;
  return tryRead<std::optional<ListReply>>(*j, error);
}

template <>
std::optional<std::optional<ChangesReply>> decodeJson<std::optional<ChangesReply>>(QByteArrayView bytes,
                                                                                   QString* error) {
  std::optional<ChangesReply> reply;
  if (readChangesReplyInOnePass(bytes, reply)) return reply;
  std::optional<Json> j = parseJson(bytes, error);
  if (!j) return std::nullopt;
  return tryRead<std::optional<ChangesReply>>(*j, error);
}

}  // namespace nimbrel::ui
