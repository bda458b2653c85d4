/*
 * Cuts a long text for display and joins edits of the visible part to the hidden rest; text_ and
 * cut_ persist between calls, so an unchanged text keeps its cut.
 */
#include "shown_part.h"

#include <QCoreApplication>

#include "records/shown_text.h"

namespace nimbrel::ui {

void ShownPart::follow(const QString& text) {
  if (text.size() == text_.size() && text == text_) return;
  text_ = text;
  cut_ = wrappableCut(text, limit_);
}

QString ShownPart::shown(const QString& text) {
  follow(text);
  return cut_ == text_.size() ? text_ : text_.left(cut_);
}

QString ShownPart::edit(const QString& text, const QString& edited) {
  follow(text);
  if (cut_ == text_.size()) {
    text_ = edited;
    cut_ = edited.size();
  } else {
    // With 1,500 characters cut at 1,000, an edit leaving 990 gives 990 + 500, and the cut moves
    // to 990.
    text_ = edited + text_.mid(cut_);
    cut_ = edited.size();
  }
  return text_;
}

QString ShownPart::note(const QString& text) {
  follow(text);
  if (cut_ == text_.size()) return {};
  return QCoreApplication::translate("TaskEditor",
                                     "Only the first %L1 of %L2 characters are shown here; the rest is kept as it is.")
      .arg(cut_)
      .arg(text_.size());
}

}  // namespace nimbrel::ui
