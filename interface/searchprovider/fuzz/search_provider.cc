// What the search provider does with what a caller on the bus sends, before
// and through the index: the terms of a search (GNOME Shell's list of terms,
// KRunner's one query) and the IDs whose details are asked. The input is one
// list of texts, split at line feeds (invalid UTF-8 read as Qt reads it);
// the first byte picks how the list is sent: as GNOME Shell's terms, as one
// KRunner query, or as the IDs of GetResultMetas. Each runs against a small
// index of tasks in a folder of the harness's own.
//
// Checked: a search reads at most kMaxTerms distinct, non-empty terms and
// answers at most its limit of tasks the index holds; the IDs looked up are
// distinct, plausible, in the order sent and at most kMaxMetas; the texts a
// result shows and the search handed to the app stay within their bounds.
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "search_args.h"
#include "searchindex/index_file.h"

namespace {

using namespace nimbrel;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Harness {
  QTemporaryDir dir;
  std::unique_ptr<searchindex::IndexFile> index;
  QSet<QString> ids;
};

Harness* harness() {
  static Harness* h = [] {
    auto* h = new Harness;
    check(h->dir.isValid());
    const QString path = h->dir.filePath(QStringLiteral("search-index.sqlite"));
    QString error;
    auto writer = searchindex::IndexFile::Open(path, searchindex::IndexFile::Mode::Write, &error);
    check(writer != nullptr);
    std::vector<searchindex::IndexItem> items;
    const char* const titles[] = {"Buy milk", "Milk the cow", "Crème brûlée", "Say \"hi\" twice", "ab cd",
                                  "Ångström unit", "日本語のメモ", "x AND y OR NOT z"};
    int n = 0;
    for (const char* t : titles) {
      searchindex::IndexItem i;
      i.id = QStringLiteral("t%1").arg(n++);
      i.title = QString::fromUtf8(t);
      i.description = QStringLiteral("Home › Errands\nnotes of ") + i.title;
      i.keywords = {QStringLiteral("Home"), QStringLiteral("Home"), QStringLiteral("Errands")};
      h->ids.insert(i.id);
      items.push_back(i);
    }
    check(writer->Write(items, {}, &error));
    writer.reset();
    h->index = searchindex::IndexFile::Open(path, searchindex::IndexFile::Mode::Read, &error);
    check(h->index != nullptr);
    return h;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using searchprovider::kMaxMetaChars;
  using searchprovider::kMaxMetas;
  if (size == 0) return 0;
  Harness* h = harness();
  const int how = data[0] % 3;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const QStringList entries = how == 1 ? QStringList{text} : text.split(QLatin1Char('\n'));

  if (how != 2) {
    const QStringList terms = searchindex::SearchTerms(entries);
    check(terms.size() <= searchindex::kMaxTerms);
    check(QSet<QString>(terms.cbegin(), terms.cend()).size() == terms.size());
    for (const QString& t : terms) check(!t.isEmpty());
    const QStringList found = h->index->Search(entries, 5);
    check(found.size() <= 5);
    for (const QString& id : found) check(h->ids.contains(id));
    check(searchprovider::LaunchText(entries).size() <= searchindex::kMaxSearchChars);
    return 0;
  }

  const QStringList ids = searchprovider::ResultIDs(entries);
  check(ids.size() <= kMaxMetas);
  check(QSet<QString>(ids.cbegin(), ids.cend()).size() == ids.size());
  qsizetype at = 0;
  for (const QString& id : ids) {
    check(searchprovider::PlausibleID(id));
    at = entries.indexOf(id, at);  // in the order sent
    check(at >= 0);
    ++at;
  }
  for (const searchindex::IndexedTask& t : h->index->Lookup(ids)) {
    check(ids.contains(t.id) && h->ids.contains(t.id));
    const QString shown = searchprovider::MetaText(t.title);
    check(shown.size() <= kMaxMetaChars && t.title.startsWith(shown));
  }
  for (const QString& e : entries) {
    const QString shown = searchprovider::MetaText(e);
    check(shown.size() <= kMaxMetaChars && e.startsWith(shown));
  }
  return 0;
}
