#include "records/shown_part.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>

#include "records/shown_text.h"

namespace nimbrel::ui {

void ShownPart::follow(const QString& text) {
  const bool same = text.size() == text_.size() && (text.constData() == text_.constData() || text == text_);
  // An equal text is taken too (a saved edit comes back from the core shared
  // with the list's copy): held once, not beside our own copy.
  text_ = text;
  if (!same) cut_ = wrappableCut(text, limit_);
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
    text_ = edited + text_.mid(cut_);
    cut_ = edited.size();
  }
  return text_;
}

QString ShownPart::paste(const QString& text, qsizetype from, qsizetype to, const QString& pasted) {
  follow(text);
  from = std::clamp<qsizetype>(from, 0, cut_);
  to = std::clamp<qsizetype>(to, 0, cut_);
  if (to < from) std::swap(from, to);
  QString value;
  value.reserve(text_.size() - (to - from) + pasted.size());
  value.append(QStringView(text_).left(from)).append(pasted).append(QStringView(text_).mid(to));
  follow(value);
  return text_;
}

bool ShownPart::showsWhole(const QString& text) {
  follow(text);
  return cut_ == text_.size();
}

qsizetype ShownPart::shownEnd(const QString& text) {
  follow(text);
  return cut_;
}

QString ShownPart::note(const QString& text) {
  follow(text);
  if (cut_ == text_.size()) return {};
  return QCoreApplication::translate("ShownPart",
                                     "Only the first %L1 of %L2 characters are shown here; the rest is kept as it is.")
      .arg(cut_)
      .arg(text_.size());
}

}  // namespace nimbrel::ui
