#include "shell/task_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace nimbrel::ui {

Pasteboard::Pasteboard(QObject* parent) : QObject(parent) {
  if (QClipboard* cb = QGuiApplication::clipboard()) {
    connect(cb, &QClipboard::dataChanged, this, &Pasteboard::onClipboardChanged);
  }
}

qint64 Pasteboard::writeText(const QString& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (cb == nullptr) return count_;
  writing_ = true;
  cb->clear(QClipboard::Clipboard);
  auto* data = new QMimeData;
  data->setText(text);
  cb->setMimeData(data, QClipboard::Clipboard);
  writing_ = false;
  ++count_;
  emit changed();
  return count_;
}

QString Pasteboard::text() const {
  QClipboard* cb = QGuiApplication::clipboard();
  return cb != nullptr ? cb->text(QClipboard::Clipboard) : QString();
}

void Pasteboard::onClipboardChanged() {
  // Our own write (reported during the write) is counted once, by writeText.
  // A change reported while we own the clipboard is an echo of that write on
  // platforms that report it later; one reported while we do not own it
  // means somebody else wrote.
  if (writing_) return;
  QClipboard* cb = QGuiApplication::clipboard();
  if (cb != nullptr && cb->ownsClipboard()) return;
  ++count_;
  emit changed();
}

}  // namespace nimbrel::ui
