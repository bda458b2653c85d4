// Opens links from task data, and only safe ones: http, https and mailto.
// A link of any other scheme (file:, a custom URL handler, script) could run
// or expose something on this computer when handed to the desktop; it is
// refused and views show such a text as plain text.
#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace nimbrel::ui {

// Hands url to the desktop when its scheme is http, https or mailto; false
// (and nothing opened) otherwise.
bool openLink(const QUrl& url);

class Links : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE bool canOpen(const QUrl& url) const;
  Q_INVOKABLE bool open(const QUrl& url) const { return openLink(url); }
};

}  // namespace nimbrel::ui
