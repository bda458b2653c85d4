// Whether an assistive technology (a screen reader) is reading the
// interface. Work done only for it (telling which of hundreds of blocks are
// scrolled out of sight, so they are not read out) binds to `active`, and so
// costs nothing while no one listens: a binding that reads nothing else while
// `active` is false is not evaluated again when the view scrolls.
#pragma once

#include <QAccessible>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace nimbrel::ui {

class AssistiveTech : public QObject, public QAccessible::ActivationObserver {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool active READ active NOTIFY activeChanged)

 public:
  explicit AssistiveTech(QObject* parent = nullptr);
  ~AssistiveTech() override;

  bool active() const { return active_; }
  void accessibilityActiveChanged(bool active) override;

 signals:
  void activeChanged();

 private:
  bool active_;
};

}  // namespace nimbrel::ui
