#include "records/shown_text.h"

#include "records/shown_part.h"

#include <gtest/gtest.h>

#include <QTextBoundaryFinder>

namespace nimbrel::ui {
namespace {

// Whether at is where a character ends in text, as the whole text reads.
bool endsACharacter(const QString& text, qsizetype at) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
  f.setPosition(at);
  return f.isAtBoundary();
}

TEST(ShownText, ShowsShortTextsWholeAndCutsLongOnesWhereACharacterEnds) {
  const QString pile = QStringLiteral("a") + QString(20000, QChar(0x0301));  // one character of 20,001 units
  struct Case {
    const char* what;
    QString text;
    bool whole;
  } cases[] = {
      {"a name", "Buy milk", true},
      {"a name of 250 characters", QString(250, QLatin1Char('n')), true},
      {"exactly the bound", QString(kShownTextChars, QLatin1Char('n')), true},
      {"one past the bound", QString(kShownTextChars + 1, QLatin1Char('n')), false},
      {"a 4 MB name", QStringLiteral("Lorem ipsum dolor sit amet ").repeated(4 * 1024 * 1024 / 27), false},
      {"4 MB without a space", QString(4 * 1024 * 1024, QLatin1Char('x')), false},
      {"emoji, two units each", QString::fromUtf8("\xF0\x9F\x98\x80").repeated(kShownTextChars), false},
      {"letters with a mark", QString::fromUtf8("e\xCC\x81").repeated(kShownTextChars), false},
      {"a flag at the cut", QString(kShownTextChars - 3, QLatin1Char('n')) + QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA") + "end", false},
      {"one character longer than any", pile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString shown = shownText(c.text);
    if (c.whole) {
      EXPECT_EQ(shown, c.text);
      EXPECT_EQ(shownCut(c.text, kShownTextChars), c.text.size());
      continue;
    }
    ASSERT_LE(shown.size(), kShownTextChars);
    ASSERT_TRUE(shown.endsWith(u'\u2026'));
    const QString start = shown.chopped(1);
    EXPECT_TRUE(c.text.startsWith(start));
    if (c.text != pile) {
      // Only what the last character needs is given up.
      EXPECT_GE(start.size(), kShownTextChars - 8);
      EXPECT_TRUE(endsACharacter(c.text, start.size())) << start.size();
    } else {
      // Between code points, the only cut a pile of marks leaves.
      EXPECT_EQ(start.size(), kShownTextChars - 1);
    }
  }
  // From UTF-8, decoding only the start: the same as from the whole text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shownTextOfUtf8(c.text.toStdString()), shownText(c.text));
  }
  // Surrogates never part, even where nothing else is known.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(100);
  for (qsizetype most = 0; most <= 20; ++most) {
    const qsizetype cut = shownCut(emoji, most);
    EXPECT_EQ(cut % 2, 0) << most;
    EXPECT_LE(cut, most);
  }
  EXPECT_EQ(shownText("Buy milk", 0), "");
  EXPECT_EQ(shownText("Buy milk", 4), QStringLiteral("Buy\u2026"));
}

TEST(ShownText, AFlagIsNeverCutInHalfHoweverLongItsRun) {
  // Flags of several countries (two regional indicators each, four units),
  // in runs far longer than the few characters read around a cut, after
  // nothing, after one letter, and between words.
  const QString flags = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"    // DE
                                          "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"    // FR
                                          "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5")   // JP
                            .repeated(400);
  for (const QString& text : {flags, "a" + flags, "Trip: " + flags + " and back"}) {
    SCOPED_TRACE(text.left(8).toStdString());
    QTextBoundaryFinder whole(QTextBoundaryFinder::Grapheme, text);
    QList<bool> ends(text.size() + 1, false);
    for (qsizetype at = 0; at >= 0; at = whole.toNextBoundary()) ends[at] = true;
    for (qsizetype most = 0; most <= text.size(); ++most) {
      const qsizetype cut = shownCut(text, most);
      ASSERT_TRUE(ends[cut]) << "cut at " << cut << " for " << most;
      ASSERT_LE(cut, most);
      // Never more given up than one flag's worth.
      ASSERT_GT(cut, most - 4) << most;
    }
  }
  const QString shown = shownText(flags, 1003);
  ASSERT_TRUE(shown.endsWith(u'\u2026'));
  EXPECT_EQ(shown.size(), 1001);  // 250 whole flags and "…"
}

TEST(ShownText, FirstLineIsTheFirstThatIsNotEmptyAsFarAsShown) {
  const QString longLine = QString(kShownTextChars * 3, QLatin1Char('x'));
  const QString fitting = QString(kShownTextChars, QLatin1Char('y'));
  struct Case {
    const char* what;
    QString text;
    QString line;
  } cases[] = {
      {"none", "", ""},
      {"only line feeds", "\n\n\n", ""},
      {"one line", "Call Anna", "Call Anna"},
      {"after empty lines", "\n\nfirst\nsecond", "first"},
      {"a line that fits", fitting + "\nmore", fitting},
      {"a line of 20,000 characters without a space", QString(20000, QLatin1Char('x')) + "\nnext",
       QString(kShownTextChars - 1, QLatin1Char('x')) + u'\u2026'},
      {"4 MB without a line feed", longLine.repeated(200), QString(kShownTextChars - 1, QLatin1Char('x')) + u'\u2026'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownFirstLine(c.text), c.line) << c.what;
  }
}

TEST(ShownText, AFieldEndsBeforeARunItCouldNotBreakGrowsTooLong) {
  const QString ideographs = [] {
    QString s;
    for (int i = 0; i < 20000; ++i) s += QChar(0x4E00 + i % 500);
    return s;
  }();
  struct Case {
    const char* what;
    QString text;
    qsizetype cut;
  } cases[] = {
      {"words", QStringLiteral("Lorem ipsum dolor sit amet ").repeated(1000), 20000},
      {"20,000 characters without a space", QString(20000, QLatin1Char('x')), kShownRunChars},
      {"a long run after words", QStringLiteral("see: ") + QString(5000, QLatin1Char('x')), 5 + kShownRunChars},
      {"a run as long as allowed, with its blank", QString(kShownRunChars - 1, QLatin1Char('x')) + " end",
       kShownRunChars + 3},
      {"ideographs, each a place to break", ideographs, 20000},
      {"short", "Buy milk", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrappableCut(c.text, 20000), c.cut) << c.what;
  }
  // Within a limit no longer than the run, only the limit counts.
  EXPECT_EQ(wrappableCut(QString(300000, QLatin1Char('n')), 1000), 1000);
}

// Characters of one to four UTF-8 bytes (and a broken byte) at every cut
// near the start: the prefix decoded is never one that reads differently.
TEST(ShownText, FromUtf8CutsAsTheWholeTextDoesAtEveryBound) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "e\xCC\x81",
                                "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xFF"};
  std::string utf8;
  for (int i = 0; i < 60; ++i) utf8 += pieces[(i * 5) % 7];
  const QString whole = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  for (qsizetype most = 0; most <= whole.size() + 1; ++most) {
    EXPECT_EQ(shownTextOfUtf8(utf8, most), shownText(whole, most)) << most;
  }
}

// An edit of a long name makes the field's own text; once the save comes back
// from the core as an equal text held elsewhere, the field holds that one, and
// its own copy goes (a name of megabytes is not kept twice). What it shows and
// where it cuts stay as they were.
TEST(ShownPart, ASavedEditComingBackEqualIsHeldOnceAndCutAsBefore) {
  ShownPart part(1000);
  const QString name = QStringLiteral("Lorem ipsum dolor sit amet ").repeated(2000);
  const QString saved = part.edit(name, QStringLiteral("Edited ") + part.shown(name));
  const qsizetype cut = part.shownEnd(saved);
  const QString shown = part.shown(saved);
  EXPECT_FALSE(saved.isDetached());  // the field holds it too
  const QString back(saved.constData(), saved.size());
  ASSERT_NE(back.constData(), saved.constData());
  EXPECT_EQ(part.shown(back), shown);
  EXPECT_EQ(part.shownEnd(back), cut);
  EXPECT_TRUE(saved.isDetached());
  EXPECT_FALSE(back.isDetached());
  // A text of the same size that differs is cut afresh, not taken for it.
  QString other = back;
  other[0] = QLatin1Char('X');
  EXPECT_EQ(part.shown(other), other.left(wrappableCut(other, 1000)));
  EXPECT_TRUE(back.isDetached());
}

}  // namespace
}  // namespace nimbrel::ui
