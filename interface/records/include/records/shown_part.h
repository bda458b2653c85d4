// The part of a long text that a field shows and edits (the task editor's
// name and notes, the quick-add field).
//
// A field lays out all it shows each time it is shown or its width changes,
// and a task's name or notes may be as long as the core keeps (4 MiB, from
// another device or another program): laid out whole, they would hold the
// app for seconds or minutes when the task is selected. So a field shows at
// most its limit of characters, and no run without a place to break a line
// longer than kShownRunChars, whose wrapping costs in the square of its
// length (records/shown_text.h: wrappableCut); past that, it shows the start
// of the text, cut where a character ends, says so (ShownPart::note), and
// edits that start: what it does not show is kept as it is and follows what
// the field shows. A text within the limit, any text a person writes, is
// shown and edited whole as before.
//
// A long text pasted into the field would be laid out whole before the
// field could hand it over, so a field takes such a paste itself (paste):
// the text gets all of it, the field shows its part.
//
// One thread (the field's).
#pragma once

#include <QString>

namespace nimbrel::ui {

class ShownPart {
 public:
  explicit ShownPart(qsizetype limit) : limit_(limit) {}

  // What the field shows of text, the draft's value now.
  QString shown(const QString& text);
  // The draft's new value once the field's text became edited.
  QString edit(const QString& text, const QString& edited);
  // The draft's new value once pasted replaced what the field shows from
  // `from` to `to` (positions in the shown part, put in order and within
  // it); the field then shows its part of that value afresh.
  QString paste(const QString& text, qsizetype from, qsizetype to, const QString& pasted);
  // Whether the field would show text whole.
  bool showsWhole(const QString& text);
  // Where the field's part of the draft's value ends.
  qsizetype shownEnd(const QString& text);
  // What the field says under it while it shows only part of text; empty
  // while it shows all of it.
  QString note(const QString& text);

  qsizetype limit() const { return limit_; }

 private:
  // Takes text as the draft's value: a text other than the last one seen
  // (changed elsewhere, or a new draft) is cut afresh.
  void follow(const QString& text);

  qsizetype limit_;
  QString text_;       // the draft's value the cut belongs to
  qsizetype cut_ = 0;  // the field shows text_.left(cut_)
};

}  // namespace nimbrel::ui
