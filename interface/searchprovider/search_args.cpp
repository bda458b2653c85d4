/*
 * Bounds what callers send: IDs are filtered and deduplicated, and texts are shortened through one
 * helper that keeps surrogate pairs whole.
 */
#include "search_args.h"

#include <QSet>

#include <algorithm>

#include "searchindex/index_file.h"

namespace nimbrel::searchprovider {

namespace {

QString cut(const QString& text, qsizetype most) {
  if (text.size() <= most) return text;
  qsizetype n = most;
  // A high surrogate as the last kept unit would lose its partner, so it goes too: a limit of 500
  // then gives 499 units.
  if (n > 0 && text[n - 1].isHighSurrogate()) --n;
  return text.left(n);
}

}  // namespace

bool PlausibleID(const QString& id) { return !id.isEmpty() && id.size() <= kMaxIDChars; }

QStringList ResultIDs(const QStringList& ids) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& id : ids) {
    // Counts accepted IDs only, so skipped duplicates and implausible ones don't use up the limit.
    if (out.size() >= kMaxMetas) break;
    if (!PlausibleID(id) || seen.contains(id)) continue;
    seen.insert(id);
    out.append(id);
  }
  return out;
}

QString MetaText(const QString& text) { return cut(text, kMaxMetaChars); }

QString LaunchText(const QStringList& terms) {
  QString out;
  bool first = true;
  for (const QString& t : terms) {
    if (out.size() >= searchindex::kMaxSearchChars) break;
    if (!first) out += QLatin1Char(' ');
    first = false;
    out += t.left(std::max<qsizetype>(searchindex::kMaxSearchChars - out.size(), 0));
  }
  return cut(out, searchindex::kMaxSearchChars);
}

}  // namespace nimbrel::searchprovider
