#include "records/shared_text.h"

#include <QAnyStringView>
#include <QHash>
#include <QUtf8StringView>

#include <mutex>
#include <vector>

namespace nimbrel::ui {

namespace {

struct Entry {
  size_t hash;
  qsizetype size;  // of the UTF-8 it was decoded from
  QString text;
};

// At most this many texts are kept; a full table shares nothing new.
constexpr size_t kMaxEntries = 64;

struct Table {
  std::mutex mu;
  std::vector<Entry> entries;  // guarded by mu

  // Drops the texts only the table holds. Requires mu.
  void sweep() {
    std::erase_if(entries, [](const Entry& e) { return e.text.isDetached(); });
  }

  // The held text decoded from these bytes, if any. Requires mu.
  const QString* find(size_t hash, const char* data, qsizetype size) const {
    for (const Entry& e : entries) {
      // Equal hashes are checked against the bytes themselves: a text is
      // only shared where it is the very one they decode to.
      if (e.hash == hash && e.size == size &&
          QAnyStringView::compare(e.text, QUtf8StringView(data, size), Qt::CaseSensitive) == 0) {
        return &e.text;
      }
    }
    return nullptr;
  }
};

Table& table() {
  // Never deleted: replies may still be decoded while the process exits.
  static Table* t = new Table;
  return *t;
}

}  // namespace

QString sharedText(const char* data, qsizetype size) {
  if (size < kSharedTextFrom) return QString::fromUtf8(data, size);
  const size_t hash = qHashBits(data, static_cast<size_t>(size));
  Table& t = table();
  {
    std::lock_guard<std::mutex> l(t.mu);
    t.sweep();
    if (const QString* held = t.find(hash, data, size)) return *held;
  }
  // Decoded outside the lock. Replies are read on several threads at once
  // (after a save the list and the editor fetch the same task): a text that
  // another thread decoded and put in meanwhile is the one handed out, and
  // this decode is dropped, or each holder would keep a copy of its own.
  QString text = QString::fromUtf8(data, size);
  std::lock_guard<std::mutex> l(t.mu);
  if (const QString* held = t.find(hash, data, size)) return *held;
  if (t.entries.size() < kMaxEntries) t.entries.push_back({hash, size, text});
  return text;
}

qsizetype sharedTextCount() {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.mu);
  t.sweep();
  return static_cast<qsizetype>(t.entries.size());
}

}  // namespace nimbrel::ui
