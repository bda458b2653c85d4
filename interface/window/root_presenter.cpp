#include "root_presenter.h"

namespace nimbrel::ui {

RootPresenter::RootPresenter(QObject* parent) : QObject(parent) {}

void RootPresenter::setCore(Core* core) {
  if (core == core_) return;
  if (core_) disconnect(core_, nullptr, this, nullptr);
  core_ = core;
  if (core_) {
    connect(core_, &Core::stateChanged, this, &RootPresenter::update);
    connect(core_, &Core::problemChanged, this, &RootPresenter::update);
  }
  emit coreChanged();
  update();
}

void RootPresenter::update() {
  Screen screen = Screen::Starting;
  QString problem, email;
  if (core_) {
    const CoreState& s = core_->state();
    screen = !s.ready ? Screen::Starting : s.auth.loggedIn ? Screen::Main : Screen::Login;
    problem = core_->problemText();
    email = s.auth.email;
  }
  const bool shows = screen == Screen::Starting && core_ && core_->hasProblem();
  if (screen != screen_) {
    screen_ = screen;
    emit screenChanged();
  }
  if (problem != problem_ || shows != showsProblem_) {
    problem_ = problem;
    showsProblem_ = shows;
    emit problemChanged();
  }
  if (email != accountEmail_) {
    accountEmail_ = email;
    emit accountEmailChanged();
  }
}

}  // namespace nimbrel::ui
