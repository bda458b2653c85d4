// RootPresenter: which of the three screens a main window shows, from what
// the core publishes: start-up while the core is not ready (with problem
// under the spinner), the login view when ready and logged out, the main
// window when logged in. Readiness is tested first.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "client/core.h"

namespace nimbrel::ui {

class RootPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::Core* core READ core WRITE setCore NOTIFY coreChanged)
  Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
  Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
  Q_PROPERTY(bool showsProblem READ showsProblem NOTIFY problemChanged)
  Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountEmailChanged)

 public:
  enum class Screen { Starting, Login, Main };
  Q_ENUM(Screen)

  explicit RootPresenter(QObject* parent = nullptr);

  Core* core() const { return core_; }
  void setCore(Core* core);

  Screen screen() const { return screen_; }
  // The start-up screen's text: problem, verbatim; shown only while starting.
  QString problem() const { return problem_; }
  bool showsProblem() const { return showsProblem_; }
  QString accountEmail() const { return accountEmail_; }

 signals:
  void coreChanged();
  void screenChanged();
  void problemChanged();
  void accountEmailChanged();

 private:
  void update();

  QPointer<Core> core_;
  Screen screen_ = Screen::Starting;
  QString problem_;
  bool showsProblem_ = false;
  QString accountEmail_;
};

}  // namespace nimbrel::ui
