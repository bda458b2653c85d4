#include "tray.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app_windows.h"
#include "commands.h"
#include "environment/app_environment.h"

namespace nimbrel::ui {

namespace {

// at moved the least so that a window of size lies inside area (its top
// left corner kept where it is too large).
QPoint keptOnScreen(QPoint at, QSize size, const QRect& area) {
  return {std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())),
          std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height()))};
}

}  // namespace

bool Tray::isAvailable() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
         QSystemTrayIcon::isSystemTrayAvailable();
}

Tray::Tray(AppEnvironment* env, AppWindows* windows, AppCommands* commands, QObject* parent)
    : QObject(parent), env_(env), windows_(windows), commands_(commands) {
  icon_ = new QSystemTrayIcon(QIcon(QStringLiteral(":/Nimbrel/Kit/icons/nimbrel.svg")), this);
  icon_->setToolTip(QStringLiteral("nimbrel"));
  menu_ = new QMenu;
  QAction* open = menu_->addAction(tr("Open nimbrel"));
  connect(open, &QAction::triggered, this, [this] { windows_->raiseMainWindow(); });
  menu_->addSeparator();
  for (CommandMenu* m : commands_->commandMenus()) {
    QMenu* sub = menu_->addMenu(m->title());
    for (QObject* entry : m->entries()) {
      auto* c = static_cast<Command*>(entry);
      if (c->isSeparator()) {
        sub->addSeparator();
      } else {
        sub->addAction(actionFor(c, sub));
      }
    }
  }
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) showPanel();
  });
}

Tray::~Tray() { delete menu_; }

QAction* Tray::actionFor(Command* command, QMenu* menu) {
  // The shortcut is shown (after a tab, in the menu's shortcut column) but
  // not bound here: the windows own the keys; the tray's menu is for the mouse.
  auto text = [command] {
    return command->shortcutText().isEmpty() ? command->title() : command->title() + u'\t' + command->shortcutText();
  };
  auto* a = new QAction(text(), menu);
  a->setEnabled(command->enabled());
  connect(command, &Command::changed, a, [a, command, text] {
    a->setText(text());
    a->setEnabled(command->enabled());
  });
  connect(a, &QAction::triggered, command, &Command::trigger);
  return a;
}

void Tray::show() { icon_->show(); }

void Tray::showPanel() {
  if (!panel_) {
    QQmlComponent component(windows_->engine(), QUrl(QStringLiteral("qrc:/Nimbrel/Shell/TrayPanel.qml")));
    QObject* object = component.createWithInitialProperties(windows_->sceneProperties());
    panel_ = qobject_cast<QQuickWindow*>(object);
    if (!panel_) {
      delete object;
      return;
    }
    panel_->setObjectName(QStringLiteral("menubar-panel"));
    // The panel grows to show the sync problems: it stays on the screen.
    for (auto signal : {&QWindow::widthChanged, &QWindow::heightChanged}) {
      connect(panel_, signal, this, [this] {
        if (!panel_ || !panel_->isVisible()) return;
        QScreen* screen = panel_->screen();
        const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
        if (area.isEmpty()) return;
        const QPoint at = keptOnScreen(panel_->position(), panel_->size(), area);
        if (at != panel_->position()) panel_->setPosition(at);
      });
    }
  }
  QRect near = icon_->geometry();
  if (near.isEmpty()) near = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(near.center());
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  QPoint at(near.center().x() - panel_->width() / 2, near.bottom() + 4);
  if (!area.isEmpty()) {
    if (at.y() + panel_->height() > area.bottom()) at.setY(near.top() - panel_->height() - 4);
    at = keptOnScreen(at, panel_->size(), area);
  }
  panel_->setPosition(at);
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
}

}  // namespace nimbrel::ui
