#include "environment/task_clipboard.h"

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
  written_ = data;
  writtenText_ = text;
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
  // Some platforms report it again a moment later: the clipboard then still
  // holds exactly what we wrote. Anything else is a new write, by another
  // program or by this one (a copy from one of its text fields).
  if (writing_) return;
  QClipboard* cb = QGuiApplication::clipboard();
  if (cb != nullptr && written_ != nullptr && cb->ownsClipboard() && cb->mimeData(QClipboard::Clipboard) == written_ &&
      cb->text(QClipboard::Clipboard) == writtenText_) {
    return;
  }
  written_ = nullptr;
  ++count_;
  emit changed();
}

}  // namespace nimbrel::ui
