// Names as a person writes them beside names as long as another device or a
// program can make them, and the check that a model hands a view only what
// it shows of one (records/shown_text.h).
#pragma once

#include <gtest/gtest.h>

#include <QList>
#include <QString>

#include "records/shown_text.h"

namespace nimbrel::ui::testing {

struct LongText {
  const char* what;
  QString text;
};

// A name of 250 characters (shown whole everywhere), a name of 4 MB, and
// 20,000 characters without a space.
inline QList<LongText> longTexts() {
  const QString words = QStringLiteral("Lorem ipsum dolor sit amet ");
  return {
      {"a name of 250 characters", words.repeated(10).left(250)},
      {"a 4 MB name", words.repeated(4 * 1024 * 1024 / words.size())},
      {"20,000 characters without a space", QString(20000, QLatin1Char('x'))},
  };
}

// Whether shown is what a view is handed of text: all of it while it is
// within most, else its start and "…", together within most.
inline ::testing::AssertionResult isShownPartOf(const QString& shown, const QString& text,
                                                qsizetype most = kShownTextChars) {
  if (text.size() <= most) {
    if (shown == text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a text of " << text.size() << " units is not shown whole but as "
                                         << shown.size();
  }
  if (shown.size() > most) return ::testing::AssertionFailure() << shown.size() << " units shown, more than " << most;
  if (!shown.endsWith(u'\u2026') || !text.startsWith(shown.chopped(1))) {
    return ::testing::AssertionFailure() << "not the text's start and \u2026";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace nimbrel::ui::testing
