#include "app_windows.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QUndoStack>

#include <cstdio>

#include "client/core.h"
#include "commands.h"
#include "environment/updater.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"
#include "window_place.h"

namespace nimbrel::ui {

namespace {

bool isText(const QQuickItem* item) {
  return item != nullptr && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}

// Inside a menu, a dialog or another popup of the window.
bool insidePopup(const QQuickItem* item) {
  for (const QQuickItem* i = item; i != nullptr; i = i->parentItem()) {
    if (i->inherits("QQuickPopupItem")) return true;
  }
  return false;
}

// The window's overlay, where its popups show; null before its first popup.
QQuickItem* overlayOf(QQuickWindow* window) {
  for (QQuickItem* c : window->contentItem()->childItems()) {
    if (c->inherits("QQuickOverlay")) return c;
  }
  return nullptr;
}

// Whether a modal popup shows in the window. A popup's item is in the
// overlay while the popup shows; its QObject parent is the popup.
bool showsModalPopup(QQuickWindow* window) {
  QQuickItem* overlay = window != nullptr ? overlayOf(window) : nullptr;
  if (overlay == nullptr) return false;
  for (QQuickItem* item : overlay->childItems()) {
    if (!item->inherits("QQuickPopupItem") || !item->isVisible()) continue;
    if (item->parent() != nullptr && item->parent()->property("modal").toBool()) return true;
  }
  return false;
}

// Shows the window (restored when minimised, keeping it maximised or full
// screen if it was) and gives it the keyboard. Nothing else of its state or
// size changes: show() is not used, since on X11 it puts a shown window back
// into its normal state, un-maximised.
void bringForward(QQuickWindow* w) {
  const Qt::WindowStates states = w->windowStates();
  if (states & Qt::WindowMinimized) {
    const Qt::WindowStates restored = states & ~Qt::WindowMinimized;
    if (restored == Qt::WindowNoState) {
      w->showNormal();
    } else {
      w->setWindowStates(restored);
    }
  }
  w->setVisible(true);
  // The headless platform of the tests has no stacking order to change.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) w->raise();
  w->requestActivate();
}

}  // namespace

AppWindows::AppWindows(AppEnvironment* env, QQmlApplicationEngine* engine, QObject* parent)
    : WindowHost(parent), env_(env), engine_(engine) {
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &AppWindows::focusChanged);
}

AppWindows::~AppWindows() = default;

QQuickWindow* AppWindows::settingsWindow() const { return settings_.data(); }
QQuickWindow* AppWindows::quickAddWindow() const { return quickAdd_.data(); }
WindowModel* AppWindows::focusedModel() const { return focusedModel_.data(); }

QVariantMap AppWindows::sceneProperties() {
  return {{QStringLiteral("env"), QVariant::fromValue(env_)},
          {QStringLiteral("windows"), QVariant::fromValue(this)},
          {QStringLiteral("commands"), QVariant::fromValue(commands_)},
          {QStringLiteral("updater"), QVariant::fromValue(updater_)}};
}

QQuickWindow* AppWindows::loadScene(const char* url, const QString& name) {
  QQmlComponent component(engine_, QUrl(QString::fromLatin1(url)));
  QObject* object = component.createWithInitialProperties(sceneProperties());
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (window == nullptr) {
    std::fprintf(stderr, "nimbrel: %s could not be loaded: %s\n", url, qUtf8Printable(component.errorString()));
    delete object;
    return nullptr;
  }
  window->setObjectName(name);
  track(window);
  return window;
}

void AppWindows::track(QQuickWindow* window) {
  connect(window, &QQuickWindow::activeFocusItemChanged, this, [this, window] { onActiveFocusItem(window); });
  connect(window->contentItem(), &QQuickItem::childrenChanged, this, &AppWindows::watchOverlay);
  if (QQuickItem* overlay = overlayOf(window)) {
    connect(overlay, &QQuickItem::childrenChanged, this, &AppWindows::watchPopups, Qt::UniqueConnection);
  }
  connect(window, &QObject::destroyed, this, [this, window] {
    mains_.removeAll(nullptr);
    models_.remove(window);
    stacks_.remove(window);
    textTargets_.remove(window);
    update();
    emit mainWindowsChanged();
  });
}

QQuickWindow* AppWindows::openMainWindow() {
  // Loaded by the engine itself, so its root objects are the main windows.
  const int before = static_cast<int>(engine_->rootObjects().size());
  QVariantMap properties = sceneProperties();
  std::optional<QRect> keptNormal;
  // The place the last main window had, given before the window is made, so
  // that it is shown there (and maximised) from its first frame.
  if (!placeFile_.isEmpty() && mainWindows().isEmpty()) {
    if (std::optional<WindowPlace> kept = WindowPlace::read(placeFile_)) {
      QList<QRect> screens;
      for (QScreen* screen : QGuiApplication::screens()) screens << screen->availableGeometry();
      const WindowPlace place = kept->within(screens);
      properties.insert(QStringLiteral("x"), place.normal.x());
      properties.insert(QStringLiteral("y"), place.normal.y());
      properties.insert(QStringLiteral("width"), place.normal.width());
      properties.insert(QStringLiteral("height"), place.normal.height());
      if (place.maximised) properties.insert(QStringLiteral("visibility"), QWindow::Maximized);
      keptNormal = place.normal;
    }
  }
  engine_->setInitialProperties(properties);
  engine_->load(QUrl(QStringLiteral("qrc:/Nimbrel/Shell/Main.qml")));
  const QList<QObject*> roots = engine_->rootObjects();
  auto* window = roots.size() > before ? qobject_cast<QQuickWindow*>(roots.last()) : nullptr;
  if (window == nullptr) return nullptr;
  window->setObjectName(QStringLiteral("main-%1").arg(++mainCount_));
  mains_.append(window);
  track(window);
  if (!placeFile_.isEmpty()) followPlace(window);
  // Shown maximised, it has not been seen in its normal state yet: its normal
  // place is still the kept one, until the user un-maximises it.
  if (keptNormal && !normalGeometry_.contains(window)) normalGeometry_.insert(window, *keptNormal);
  // A closed main window goes, with its model and its undo stack; its place
  // is kept for the next one.
  connect(window, &QWindow::visibleChanged, window, [self = QPointer<AppWindows>(this), window](bool visible) {
    if (visible) return;
    if (self) self->savePlace(window);
    window->deleteLater();
  });
  bringForward(window);
  emit mainWindowsChanged();
  return window;
}

void AppWindows::keepPlaceIn(const QString& file) {
  const bool following = !placeFile_.isEmpty();
  placeFile_ = file;
  if (following) return;
  for (QQuickWindow* w : mainWindows()) followPlace(w);
}

void AppWindows::followPlace(QQuickWindow* window) {
  // Maximised, the window's geometry is the screen's: the normal one is the
  // last seen in the normal state.
  auto note = [this, window] {
    if (window->isVisible() && window->windowStates() == Qt::WindowNoState) {
      normalGeometry_[window] = window->geometry();
    }
  };
  note();
  for (auto signal : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged}) {
    connect(window, signal, this, note);
  }
  connect(window, &QWindow::windowStateChanged, this, note);
  connect(window, &QObject::destroyed, this, [this, window] { normalGeometry_.remove(window); });
}

void AppWindows::savePlace(QQuickWindow* window) {
  if (placeFile_.isEmpty() || window == nullptr) return;
  WindowPlace place;
  place.normal = normalGeometry_.value(window, window->geometry());
  place.maximised = window->windowStates().testFlag(Qt::WindowMaximized);
  place.write(placeFile_);
}

void AppWindows::savePlace() {
  QQuickWindow* window = focusedMainWindow();
  if (window == nullptr && !mainWindows().isEmpty()) window = mainWindows().first();
  if (window != nullptr && window->isVisible()) savePlace(window);
}

void AppWindows::raiseMainWindow() {
  for (const QPointer<QQuickWindow>& w : mains_) {
    if (!w) continue;
    bringForward(w);
    return;
  }
  openMainWindow();
}

QList<QQuickWindow*> AppWindows::mainWindows() const {
  QList<QQuickWindow*> out;
  for (const QPointer<QQuickWindow>& w : mains_) {
    if (w) out << w.data();
  }
  return out;
}

void AppWindows::raiseAppWindow() {
  if (!mainWindows().isEmpty() || !settings_ || !settings_->isVisible()) {
    raiseMainWindow();
  } else {
    bringForward(settings_);
  }
}

void AppWindows::loadSettings() {
  if (!settings_) settings_ = loadScene("qrc:/Nimbrel/Shell/SettingsWindow.qml", QStringLiteral("settings"));
}

void AppWindows::loadQuickAdd() {
  if (!quickAdd_) quickAdd_ = loadScene("qrc:/Nimbrel/Shell/QuickAddWindow.qml", QStringLiteral("quick-add"));
}

void AppWindows::prepareWindows() {
  loadQuickAdd();
  loadSettings();
}

void AppWindows::prepareWhenUp() {
  // The frames just after the core is ready draw the main window's content
  // (its lists load then); loading a scene blocks this thread for a moment,
  // so it waits until those are on screen.
  constexpr int kGraceMs = 1000;
  auto load = [this] {
    QTimer::singleShot(kGraceMs, this, [this] {
      loadQuickAdd();
      QTimer::singleShot(0, this, &AppWindows::loadSettings);
    });
  };
  // Counted from the next frame of a shown main window, which draws what
  // the core being ready brought.
  auto afterFrame = [this, load] {
    QQuickWindow* shown = nullptr;
    for (QQuickWindow* w : mainWindows()) {
      if (w->isVisible()) shown = w;
    }
    if (shown == nullptr) {
      load();
      return;
    }
    auto* once = new QObject(this);
    connect(shown, &QQuickWindow::frameSwapped, once, [once, load] {
      once->deleteLater();
      load();
    });
    connect(shown, &QObject::destroyed, once, [once, load] {
      once->deleteLater();
      load();
    });
    shown->update();
  };
  Core* core = env_->core();
  if (core->isReady()) {
    afterFrame();
    return;
  }
  auto* once = new QObject(this);
  connect(core, &Core::readyChanged, once, [core, once, afterFrame] {
    if (!core->isReady()) return;
    once->deleteLater();
    afterFrame();
  });
}

void AppWindows::openSettings() {
  loadSettings();
  if (!settings_) return;
  bringForward(settings_);
}

void AppWindows::openQuickAdd() {
  loadQuickAdd();
  if (!quickAdd_) return;
  bringForward(quickAdd_);
}

void AppWindows::closeFocusedWindow() {
  if (lastFocused_) lastFocused_->close();
}

QQuickWindow* AppWindows::aboutWindow() const { return about_.data(); }

void AppWindows::openAbout() {
  if (!about_) about_ = loadScene("qrc:/Nimbrel/Shell/AboutWindow.qml", QStringLiteral("about"));
  if (about_) bringForward(about_);
}

void AppWindows::commitPendingEdits() {
  if (settings_) QMetaObject::invokeMethod(settings_, "commitEdits");
}

void AppWindows::publishModel(QQuickWindow* window, WindowModel* model) {
  if (window == nullptr) return;
  if (model != nullptr) {
    QUndoStack* stack = undoStack(window);
    model->setUndoManager(stack);
    env_->addUndoStack(stack);
  }
  models_[window] = model;
  update();
}

QUndoStack* AppWindows::undoStack(QQuickWindow* window) {
  if (window == nullptr) return nullptr;
  QPointer<QUndoStack>& stack = stacks_[window];
  if (!stack) {
    stack = new QUndoStack(window);
    undoGroup_.addStack(stack);
  }
  return stack;
}

QQuickWindow* AppWindows::focusedMainWindow() const {
  auto* w = qobject_cast<QQuickWindow*>(lastFocused_.data());
  return w != nullptr && mains_.contains(w) ? w : nullptr;
}

QQuickItem* AppWindows::textTarget() const {
  QQuickWindow* w = focusedMainWindow();
  QQuickItem* target = w != nullptr ? textTargets_.value(w).data() : nullptr;
  // Behind a modal dialog no field is the target; one of the dialog's is.
  if (target != nullptr && !insidePopup(target) && showsModalPopup(w)) return nullptr;
  return target;
}

bool AppWindows::showsModal() const { return showsModalPopup(qobject_cast<QQuickWindow*>(lastFocused_.data())); }

void AppWindows::watchOverlay() {
  auto* root = qobject_cast<QQuickItem*>(sender());
  if (root == nullptr || root->window() == nullptr) return;
  if (QQuickItem* overlay = overlayOf(root->window())) {
    connect(overlay, &QQuickItem::childrenChanged, this, &AppWindows::watchPopups, Qt::UniqueConnection);
  }
}

void AppWindows::watchPopups() {
  if (auto* overlay = qobject_cast<QQuickItem*>(sender())) {
    // A popup may also stay in the overlay hidden.
    for (QQuickItem* item : overlay->childItems()) {
      if (item->inherits("QQuickPopupItem")) {
        connect(item, &QQuickItem::visibleChanged, this, &AppWindows::checkModal, Qt::UniqueConnection);
      }
    }
  }
  checkModal();
}

void AppWindows::checkModal() {
  const bool modal = showsModal();
  if (modal == showsModal_) return;
  showsModal_ = modal;
  followText(textTarget());
  emit showsModalChanged();
  emit textTargetChanged();
}

bool AppWindows::textCanUndo() const {
  QQuickItem* t = textTarget();
  return t != nullptr && t->property("canUndo").toBool();
}

bool AppWindows::textCanRedo() const {
  QQuickItem* t = textTarget();
  return t != nullptr && t->property("canRedo").toBool();
}

void AppWindows::followText(QQuickItem* item) {
  if (item == followedText_.data()) return;
  if (followedText_) {
    disconnect(followedText_, nullptr, this, nullptr);
    followedText_->removeEventFilter(this);
  }
  followedText_ = item;
  if (item == nullptr) return;
  // Text inputs and text edits both have these, by name.
  connect(item, SIGNAL(canUndoChanged()), this, SIGNAL(textUndoChanged()));
  connect(item, SIGNAL(canRedoChanged()), this, SIGNAL(textUndoChanged()));
  item->installEventFilter(this);
}

bool AppWindows::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ShortcutOverride || watched != followedText_.data()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const bool undo = key->matches(QKeySequence::Undo);
  const bool redo = key->matches(QKeySequence::Redo);
  if ((undo && !watched->property("canUndo").toBool()) || (redo && !watched->property("canRedo").toBool())) {
    // Not the field's: the key goes on to the Edit menu's shortcut.
    event->ignore();
    return true;
  }
  return false;
}

void AppWindows::focusChanged(QWindow* window) {
  // No window of the app has the focus: the last one stands.
  if (window == nullptr) return;
  lastFocused_ = window;
  update();
}

void AppWindows::onActiveFocusItem(QQuickWindow* window) {
  QQuickItem* item = window->activeFocusItem();
  QPointer<QQuickItem>& target = textTargets_[window];
  QQuickItem* before = target.data();
  if (isText(item)) {
    target = item;
  } else if (!insidePopup(item)) {
    target = nullptr;
  }
  followText(textTarget());
  checkModal();
  if (target.data() != before) emit textTargetChanged();
}

void AppWindows::update() {
  QQuickWindow* main = focusedMainWindow();
  WindowModel* model = main != nullptr ? models_.value(main).data() : nullptr;
  undoGroup_.setActiveStack(main != nullptr ? stacks_.value(main).data() : nullptr);
  if (model != focusedModel_.data()) {
    focusedModel_ = model;
    emit focusedModelChanged();
  }
  followText(textTarget());
  emit textTargetChanged();
  checkModal();
}

}  // namespace nimbrel::ui
