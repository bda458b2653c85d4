#include "records/shown_text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace nimbrel::ui {

namespace {

// How far before and after a cut the characters are read to find where one
// ends: a character (a letter with its marks, an emoji sequence) is far
// shorter than this.
constexpr qsizetype kLookBehind = 64;
constexpr qsizetype kLookAhead = 8;

// Whether a regional indicator (half of a flag, U+1F1E6..U+1F1FF) starts at i.
bool regionalIndicatorAt(QStringView text, qsizetype i) {
  return i >= 0 && i + 1 < text.size() && text[i].unicode() == 0xD83C && text[i + 1].unicode() >= 0xDDE6 &&
         text[i + 1].unicode() <= 0xDDFF;
}

// The cut at most, between two code points.
qsizetype codePointCut(QStringView text, qsizetype most) {
  if (most > 0 && most < text.size() && text[most - 1].isHighSurrogate() && text[most].isLowSurrogate()) --most;
  return most;
}

}  // namespace

qsizetype shownCut(QStringView text, qsizetype most) {
  if (most >= text.size()) return text.size();
  if (most <= 0) return 0;
  // The window never starts in the middle of a pair.
  qsizetype from = std::max<qsizetype>(0, most - kLookBehind);
  if (from > 0 && text[from].isLowSurrogate()) --from;
  // Regional indicators pair from the start of their run, which may lie
  // before the window: begin it where a flag begins. Counting the run back
  // reads two units per indicator, no more than the run holds.
  if (regionalIndicatorAt(text, from)) {
    qsizetype before = 0;
    for (qsizetype i = from - 2; regionalIndicatorAt(text, i); i -= 2) ++before;
    if (before % 2 == 1) from -= 2;
  }
  const qsizetype to = std::min(text.size(), most + kLookAhead);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.data() + from, to - from);
  graphemes.setPosition(most - from);
  if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
  const qsizetype at = graphemes.position();
  // A character longer than the window (a pile of marks): between code
  // points. The window's start is no end of a character that the finder
  // could know of.
  if (at <= 0) return from == 0 ? 0 : codePointCut(text, most);
  return from + at;
}

QString shownText(const QString& text, qsizetype most) {
  if (text.size() <= most) return text;
  if (most <= 0) return {};
  return text.left(shownCut(text, most - 1)) + u'\u2026';
}

QString shownTextOfUtf8(std::string_view utf8, qsizetype most) {
  // shownText reads the cut's window, at most kLookAhead units past most.
  // A UTF-8 character of n bytes is one UTF-16 unit at least per three
  // bytes (two for four), so three bytes a unit bring at least that many;
  // the prefix ends before a byte that starts a character, so it decodes as
  // the start of the whole text does.
  const size_t enough = 3 * static_cast<size_t>(std::max<qsizetype>(0, most) + kLookAhead + 1);
  if (utf8.size() <= enough) return shownText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())), most);
  size_t end = enough;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return shownText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(end)), most);
}

QString shownFirstLine(const QString& text, qsizetype most) {
  const QStringView all(text);
  for (qsizetype start = 0; start < all.size(); ++start) {
    if (all[start] == u'\n') continue;
    // No further than one unit past what is shown.
    const QStringView rest = all.mid(start, std::min(most, all.size()) + 1);
    const qsizetype end = rest.indexOf(u'\n');
    const QStringView line = end < 0 ? rest : rest.left(end);
    if (line.size() <= most) return line.size() == all.size() ? text : line.toString();
    return line.left(shownCut(line, most - 1)).toString() + u'\u2026';
  }
  return {};
}

qsizetype wrappableCut(QStringView text, qsizetype most, qsizetype longestRun) {
  const qsizetype limit = shownCut(text, most);
  if (limit <= longestRun) return limit;
  const QStringView part = text.left(limit);
  QTextBoundaryFinder lines(QTextBoundaryFinder::Line, part.data(), part.size());
  qsizetype last = 0;
  for (qsizetype at = lines.toNextBoundary(); at >= 0; at = lines.toNextBoundary()) {
    if (at - last > longestRun) return shownCut(text, last + longestRun);
    last = at;
  }
  // The part's end is the finder's last boundary, so every run was seen.
  return limit;
}

}  // namespace nimbrel::ui
