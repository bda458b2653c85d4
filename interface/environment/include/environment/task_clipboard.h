// The task clipboard: copying or cutting tasks puts their names on the
// system clipboard as plain text, for other apps, while the app remembers
// which tasks that text stands for.
//
// TaskClipboard is that memory (held app-wide by AppEnvironment); Pasteboard
// is the system clipboard with a change count. The remembered IDs count only
// while the clipboard still holds the app's own write: any later write, by
// this app or another, raises the count, and a record whose count differs is
// stale (ignored, not removed).
//
// Linux clipboards keep no change count, so Pasteboard keeps one: it rises
// with each of its own writes and with every other change of the clipboard
// (another program's copy, or one from this app's text fields); a repeated
// report of its own write is not counted again. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QMimeData;

namespace nimbrel::ui {

struct TaskClipboard {
  QStringList taskIDs;  // in the order of the window's selected tasks at the time
  bool isCut = false;   // a paste moves the tasks instead of copying them
  qint64 pasteboardChangeCount = 0;

  friend bool operator==(const TaskClipboard&, const TaskClipboard&) = default;
};

class Pasteboard : public QObject {
  Q_OBJECT
 public:
  explicit Pasteboard(QObject* parent = nullptr);

  // Clears the clipboard, writes text as plain text and returns the change
  // count read right after the write.
  qint64 writeText(const QString& text);
  qint64 changeCount() const { return count_; }
  QString text() const;

 signals:
  // The change count rose.
  void changed();

 private:
  void onClipboardChanged();

  qint64 count_ = 0;
  bool writing_ = false;
  // What our last write put on the clipboard, to know its echo.
  const QMimeData* written_ = nullptr;
  QString writtenText_;
};

}  // namespace nimbrel::ui
