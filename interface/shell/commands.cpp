/*
 * Builds the app's menus out of commands and keeps their titles and enabled states current. A
 * command carries functions for its title, its enable rule and its action, and refresh() evaluates
 * the first two again and emits changed() only when a result differs. AppCommands ties signals of
 * the core, the clipboard, the windows, the undo group, the focused model and the updater to one
 * refresh over its commands. The actions look up the focused model or text field when they run, so
 * a command outlives the windows it acts on. Task commands wait while a modal dialog shows; text
 * commands reach the dialog's own field.
 */
#include "commands.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QQuickItem>
#include <QUndoGroup>

#include "app_windows.h"
#include "client/core.h"
#include "client/settings_choice.h"
#include "environment/app_environment.h"
#include "environment/desktop_opener.h"
#include "environment/updater.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

namespace {

// Runs a text item's own editing operation (undo, redo, cut, copy, paste).
void invoke(QQuickItem* item, const char* method) { QMetaObject::invokeMethod(item, method); }

}  // namespace

// --- Command ----------------------------------------------------------------------

Command::Command(Spec spec, QObject* parent) : QObject(parent), spec_(std::move(spec)) { refresh(); }

// The constructor has already run refresh() on the empty Spec by the time separator_ is set; from
// then on refresh() and trigger() return at once.
Command* Command::separator(QObject* parent) {
  auto* c = new Command(Spec{}, parent);
  c->separator_ = true;
  return c;
}

// Specs are written in the portable form, such as Shift+Ctrl+Z, and turned into the platform's own
// notation for display. A command without a shortcut gives an empty text.
QString Command::shortcutText() const {
  return QKeySequence::fromString(spec_.shortcut, QKeySequence::PortableText).toString(QKeySequence::NativeText);
}

void Command::refresh() {
  if (separator_) return;
  const QString title = spec_.title ? spec_.title() : QString();
  const bool enabled = spec_.enabled ? spec_.enabled() : true;
  // One event can cause several refreshes: a modal dialog opening emits both showsModalChanged and
  // textTargetChanged. Comparing first keeps the menus from being told twice of the same state.
  if (title == title_ && enabled == enabled_) return;
  title_ = title;
  enabled_ = enabled;
  emit changed();
}

void Command::trigger() {
  if (separator_) return;
  // The rules are evaluated again before the action runs, so a change that no signal announced
  // still counts, and a shortcut cannot run a command whose stored state is out of date.
  refresh();
  if (enabled_ && spec_.action) spec_.action();
}

QList<Command*> CommandMenu::commands() const {
  QList<Command*> out;
  for (QObject* o : entries_) {
    // The cast is unchecked: the entries must all be Command objects, separators included.
    auto* c = static_cast<Command*>(o);
    if (!c->isSeparator()) out << c;
  }
  return out;
}

// --- AppCommands --------------------------------------------------------------------

QUrl AppCommands::website() { return QUrl(QStringLiteral("https://www.nimbrel.com")); }

// QStringLiteral needs the macro to expand to a string literal, not to an expression.
QString AppCommands::version() { return QStringLiteral(NIMBREL_VERSION); }

QString AppCommands::versionText() { return tr("Version %1").arg(version()); }

// The pointers are set in the initialiser list because build() needs them: each Command evaluates
// its title and enable rule while it is constructed. The windows and the updater may be null, and
// the commands that depend on them then do nothing.
AppCommands::AppCommands(AppEnvironment* env, AppWindows* windows, AppUpdater* updater, QObject* parent)
    : QObject(parent), env_(env), windows_(windows), updater_(updater) {
  // The quit and help actions call these members when triggered rather than copying them, so a
  // function put in their place later takes effect without rebuilding the menus.
  openURL_ = [](const QUrl& url) { openOnDesktop(url); };
  quit_ = [] { QCoreApplication::quit(); };
  build();

  connect(env_->core(), &Core::stateChanged, this, &AppCommands::refresh);
  connect(env_, &AppEnvironment::clipboardChanged, this, &AppCommands::refresh);
  connect(env_->pasteboard(), &Pasteboard::changed, this, &AppCommands::refresh);
  if (windows_) {
    // The newly focused window's model has its own selection and inspector signals, so the
    // subscription moves along with the focus.
    connect(windows_, &AppWindows::focusedModelChanged, this, [this] {
      followModel();
      refresh();
    });
    connect(windows_, &AppWindows::textTargetChanged, this, &AppCommands::refresh);
    connect(windows_, &AppWindows::textUndoChanged, this, &AppCommands::refresh);
    connect(windows_, &AppWindows::showsModalChanged, this, &AppCommands::refresh);
    // The group stands for whichever stack is active, so these connections are made once and hold
    // as the focus moves between main windows.
    QUndoGroup* group = windows_->undoGroup();
    connect(group, &QUndoGroup::canUndoChanged, this, &AppCommands::refresh);
    connect(group, &QUndoGroup::canRedoChanged, this, &AppCommands::refresh);
    connect(group, &QUndoGroup::undoTextChanged, this, &AppCommands::refresh);
    connect(group, &QUndoGroup::redoTextChanged, this, &AppCommands::refresh);
    connect(group, &QUndoGroup::activeStackChanged, this, &AppCommands::refresh);
  }
  if (updater_) connect(updater_, &AppUpdater::canCheckForUpdatesChanged, this, &AppCommands::refresh);
  // A model may have been focused before the connections above existed; it is picked up here.
  followModel();
  refresh();
}

// Null without windows, and also while the focused window publishes no model, so callers must
// check it.
WindowModel* AppCommands::model() const { return windows_ ? windows_->focusedModel() : nullptr; }

bool AppCommands::loggedIn() const { return env_->core()->state().auth.loggedIn; }

// Without windows there is no dialog to wait for, so nothing is held.
bool AppCommands::unheld() const { return windows_ == nullptr || !windows_->showsModal(); }

void AppCommands::followModel() {
  // Without this, moving from window A to B and back to A would leave two connections to A's
  // model, and each of its signals would refresh the commands twice.
  if (followed_) disconnect(followed_, nullptr, this, nullptr);
  followed_ = model();
  if (!followed_) return;
  // The signals in this list must share one signature, since the loop deduces a single pointer
  // type for them.
  for (auto signal : {&WindowModel::selectionChanged, &WindowModel::selectedTasksChanged,
                      &WindowModel::showInspectorChanged, &WindowModel::sidebarChanged}) {
    connect(followed_, signal, this, &AppCommands::refresh);
  }
}

QList<QObject*> AppCommands::menus() const {
  QList<QObject*> out;
  for (CommandMenu* m : menus_) out << m;
  return out;
}

// Null for an unknown id. Separators are not found, as they never enter commands_.
Command* AppCommands::command(const QString& id) const {
  for (Command* c : commands_) {
    if (c->id() == id) return c;
  }
  return nullptr;
}

void AppCommands::refresh() {
  for (Command* c : commands_) c->refresh();
}

// Registers the command twice: in its menu for display and in commands_ for refresh() and lookup
// by id. Separators go straight to the menu and so take no part in either.
Command* AppCommands::add(CommandMenu* menu, Command::Spec spec) {
  auto* c = new Command(std::move(spec), this);
  menu->add(c);
  commands_ << c;
  return c;
}

void AppCommands::chooseViewType(const QString& raw) {
  // The settings are chosen as a whole, so the current ones are copied and just the view type is
  // replaced; a fresh CoreSettings would carry defaults for the rest.
  CoreSettings copy = env_->core()->state().settings;
  copy.viewType = raw;
  chooseSettings(env_->core(), copy);
}

void AppCommands::build() {
  // A title that never changes: marked with QT_TR_NOOP where it is written,
  // looked up when the menu asks.
  auto fixed = [](const char* text) { return [text] { return tr(text); }; };
  auto always = [] { return true; };
  // Acts on the window, or changes data: waits behind a modal dialog.
  auto waits = [this] { return unheld(); };
  // Stricter than waits, which asks for no model: a View item stays enabled with no model focused,
  // and its onModel action then does nothing.
  auto window = [this] { return model() != nullptr && unheld(); };
  auto withSelection = [this] { return model() != nullptr && unheld() && !model()->selection().isEmpty(); };
  // The model is looked up at the trigger, not captured here, because it changes with the focus
  // and goes when its window closes.
  auto onModel = [this](std::function<void(WindowModel*)> fn) {
    return [this, fn] {
      if (WindowModel* m = model()) fn(m);
    };
  };
  auto text = [this] { return windows_ ? windows_->textTarget() : nullptr; };

  auto* file = new CommandMenu(tr("&File"), this);
  add(file, {QStringLiteral("newTask"), fixed(QT_TR_NOOP("New Task")), QStringLiteral("Ctrl+N"), window,
             onModel([](WindowModel* m) { m->newTask(); })});
  add(file, {QStringLiteral("quickAdd"), fixed(QT_TR_NOOP("Quick Add…")), QStringLiteral("Shift+Ctrl+T"), always, [this] {
               if (windows_) windows_->openQuickAdd();
             }});
  file->add(Command::separator(this));
  add(file, {QStringLiteral("import"), fixed(QT_TR_NOOP("Import…")), QStringLiteral("Shift+Ctrl+I"),
             [this] { return model() != nullptr && unheld() && loggedIn(); }, onModel([](WindowModel* m) { m->setShowImport(true); })});
  add(file, {QStringLiteral("export"), fixed(QT_TR_NOOP("Export…")), QStringLiteral("Shift+Ctrl+E"),
             [this] { return model() != nullptr && unheld() && loggedIn(); }, onModel([](WindowModel* m) { m->setShowExport(true); })});
  file->add(Command::separator(this));
  add(file, {QStringLiteral("settings"), fixed(QT_TR_NOOP("Settings…")), QStringLiteral("Ctrl+,"), always, [this] {
               if (windows_) windows_->openSettings();
             }});
  file->add(Command::separator(this));
  // Not held by a modal dialog, and not limited to main windows: it closes whichever window of the
  // app was focused last.
  add(file, {QStringLiteral("closeWindow"), fixed(QT_TR_NOOP("Close Window")), QStringLiteral("Ctrl+W"), always, [this] {
               if (windows_) windows_->closeFocusedWindow();
             }});
  add(file, {QStringLiteral("quit"), fixed(QT_TR_NOOP("Quit")), QStringLiteral("Ctrl+Q"), always, [this] { quit_(); }});

  auto* edit = new CommandMenu(tr("&Edit"), this);
  // Undo and Redo: the text field's typing while it has some to undo or
  // redo, else the window's last task action (not behind a modal dialog).
  add(edit, {QStringLiteral("undo"),
             [this] {
               // The title, the enable rule and the action test the field first, in the same
               // order, so that the menu names what will be undone. With no typing to undo and a
               // stack text of "Move", the title is "Undo Move"; an empty stack text gives plain
               // "Undo".
               if (windows_ && windows_->textCanUndo()) return tr("Undo Typing");
               const QString name = windows_ ? windows_->undoGroup()->undoText() : QString();
               return name.isEmpty() ? tr("Undo") : tr("Undo %1").arg(name);
             },
             QStringLiteral("Ctrl+Z"),
             [this] { return windows_ && (windows_->textCanUndo() || (unheld() && windows_->undoGroup()->canUndo())); },
             [this, text] {
               if (windows_ && windows_->textCanUndo()) {
                 // The target needs no null check: textCanUndo() is true only when there is one.
                 invoke(text(), "undo");
               } else if (windows_ && unheld()) {
                 windows_->undoGroup()->undo();
               }
             }});
  add(edit, {QStringLiteral("redo"),
             [this] {
               if (windows_ && windows_->textCanRedo()) return tr("Redo Typing");
               const QString name = windows_ ? windows_->undoGroup()->redoText() : QString();
               return name.isEmpty() ? tr("Redo") : tr("Redo %1").arg(name);
             },
             QStringLiteral("Shift+Ctrl+Z"),
             [this] { return windows_ && (windows_->textCanRedo() || (unheld() && windows_->undoGroup()->canRedo())); },
             [this, text] {
               if (windows_ && windows_->textCanRedo()) {
                 // As with undo, textCanRedo() being true means a target exists.
                 invoke(text(), "redo");
               } else if (windows_ && unheld()) {
                 windows_->undoGroup()->redo();
               }
             }});
  edit->add(Command::separator(this));
  auto copyable = [this, text, window] {
    // A focused field is enough, whether or not it has text selected. The field is not subject to
    // unheld(), since textTarget() already leaves out fields behind a modal dialog.
    return text() != nullptr || (window() && model()->showsTaskList() && !model()->selectedTasks().isEmpty());
  };
  add(edit, {QStringLiteral("cut"), fixed(QT_TR_NOOP("Cut")), QStringLiteral("Ctrl+X"), copyable, [this, text, window] {
               if (QQuickItem* t = text()) {
                 invoke(t, "cut");
               } else if (window()) {
                 model()->copySelection(true);
               }
             }});
  add(edit, {QStringLiteral("copy"), fixed(QT_TR_NOOP("Copy")), QStringLiteral("Ctrl+C"), copyable, [this, text, window] {
               if (QQuickItem* t = text()) {
                 invoke(t, "copy");
               } else if (window()) {
                 model()->copySelection(false);
               }
             }});
  add(edit, {QStringLiteral("paste"), fixed(QT_TR_NOOP("Paste")), QStringLiteral("Ctrl+V"),
             [this, text, window] { return text() != nullptr || (window() && model()->canPaste()); },
             [this, text, window] {
               if (QQuickItem* t = text()) {
                 invoke(t, "paste");
               } else if (window()) {
                 model()->pasteClipboard();
               }
             }});

  auto* task = new CommandMenu(tr("&Task"), this);
  // The enable rules read the selection; the actions act on the selection
  // as it is (not on records still loaded for the one before it).
  add(task, {QStringLiteral("markDone"), fixed(QT_TR_NOOP("Mark as Done")), QStringLiteral("Ctrl+Return"), withSelection,
             onModel([](WindowModel* m) { m->toggleCompletedSelection(); })});
  add(task, {QStringLiteral("flag"), fixed(QT_TR_NOOP("Flag")), QStringLiteral("Shift+Ctrl+L"), withSelection,
             onModel([](WindowModel* m) { m->toggleFlaggedSelection(); })});
  add(task, {QStringLiteral("moveTo"), fixed(QT_TR_NOOP("Move To…")), QStringLiteral("Shift+Ctrl+M"), withSelection,
             onModel([](WindowModel* m) { m->setShowMoveSheet(true); })});
  add(task, {QStringLiteral("openLink"), fixed(QT_TR_NOOP("Open Link")), QStringLiteral("Ctrl+O"),
             [this, window] {
               // Must come first: it is what guarantees that model() is not null below.
               if (!window()) return false;
               const std::optional<TaskItem> t = model()->singleSelectedTask();
               return t && t->linkURL().has_value();
             },
             onModel([](WindowModel* m) { m->openLink(); })});
  task->add(Command::separator(this));
  // Nothing is deleted here; the action only has the model ask for confirmation.
  add(task, {QStringLiteral("delete"), fixed(QT_TR_NOOP("Delete")), QStringLiteral("Del"), withSelection,
             onModel([](WindowModel* m) { m->setConfirmDelete(true); })});
  task->add(Command::separator(this));
  // Needs a login but no model, so it also works while the settings window has the focus.
  add(task, {QStringLiteral("syncNow"), fixed(QT_TR_NOOP("Sync Now")), QStringLiteral("Ctrl+R"), [this] { return loggedIn() && unheld(); },
             [this] { env_->core()->syncNow(); }});

  auto* view = new CommandMenu(tr("&View"), this);
  add(view, {QStringLiteral("inspector"),
             [this] { return model() != nullptr && model()->showInspector() ? tr("Hide Inspector") : tr("Show Inspector"); },
             QStringLiteral("Ctrl+Alt+I"), waits,
             onModel([](WindowModel* m) { m->setShowInspector(!m->showInspector()); })});
  view->add(Command::separator(this));
  const QList<TaskViewType> types = viewType::all();
  // Paired by index with viewType::all(): the titles must follow its order, and there must be one
  // for each type.
  static const char* const kViewTitles[] = {QT_TR_NOOP("Open"),
                                            QT_TR_NOOP("Flagged"),
                                            QT_TR_NOOP("Completed"),
                                            QT_TR_NOOP("All")};
  for (int i = 0; i < types.size(); ++i) {
    const QString raw = viewType::rawValue(types[i]);
    // The index gives the digit: the first type gets Ctrl+1 and the fourth Ctrl+4, right before
    // Calendar's Ctrl+5. A fifth type would collide with Calendar.
    add(view, {QStringLiteral("view.") + raw, fixed(kViewTitles[i]), QStringLiteral("Ctrl+%1").arg(i + 1), waits,
               [this, raw] { chooseViewType(raw); }});
  }
  view->add(Command::separator(this));
  add(view, {QStringLiteral("calendar"), fixed(QT_TR_NOOP("Calendar")), QStringLiteral("Ctrl+5"), waits,
             onModel([](WindowModel* m) { m->setSidebar(SidebarItem::calendar()); })});
  add(view, {QStringLiteral("map"), fixed(QT_TR_NOOP("Map")), QStringLiteral("Ctrl+6"), waits,
             onModel([](WindowModel* m) { m->setSidebar(SidebarItem::map()); })});
  add(view, {QStringLiteral("files"), fixed(QT_TR_NOOP("Files")), QStringLiteral("Ctrl+7"), waits,
             onModel([](WindowModel* m) { m->setSidebar(SidebarItem::files()); })});
  // The sidebar's own lists, on the digits after the screens', so that every
  // screen has a way back to a task list from the keyboard. "Flagged Tasks":
  // the view type above is "Flagged" too.
  view->add(Command::separator(this));
  add(view, {QStringLiteral("inbox"), fixed(QT_TR_NOOP("Inbox")), QStringLiteral("Ctrl+8"), waits,
             onModel([](WindowModel* m) { m->setSidebar(SidebarItem::inbox(InboxType::All)); })});
  add(view, {QStringLiteral("flaggedList"), fixed(QT_TR_NOOP("Flagged Tasks")), QStringLiteral("Ctrl+9"), waits,
             onModel([](WindowModel* m) { m->setSidebar(SidebarItem::flagged()); })});
  add(view, {QStringLiteral("allTasks"), fixed(QT_TR_NOOP("All Tasks")), QStringLiteral("Ctrl+0"), waits,
             onModel([](WindowModel* m) { m->setSidebar(SidebarItem::allTasks()); })});

  auto* help = new CommandMenu(tr("&Help"), this);
  add(help, {QStringLiteral("help"), fixed(QT_TR_NOOP("nimbrel Help")), QString(), always, [this] { openURL_(website()); }});
  add(help, {QStringLiteral("privacy"), fixed(QT_TR_NOOP("Privacy Policy")), QString(), always, [this] {
               QUrl url = website();
               // website() returns a new QUrl each time, so changing the path here leaves the help
               // link as it is. The leading slash is needed for a URL that has a host.
               url.setPath(QStringLiteral("/privacy"));
               openURL_(url);
             }});
  help->add(Command::separator(this));
  // The app-info item, where Linux apps have it; updates follow it.
  add(help, {QStringLiteral("about"), fixed(QT_TR_NOOP("About nimbrel")), QString(), always, [this] {
               if (windows_) windows_->openAbout();
             }});
  add(help, {QStringLiteral("checkForUpdates"), fixed(QT_TR_NOOP("Check for Updates…")), QString(),
             [this] { return updater_ != nullptr && updater_->canCheckForUpdates(); },
             [this] {
               if (updater_) updater_->checkForUpdates();
             }});

  // The order here is the order menus() returns. Until this line menus_ is empty, so nothing
  // called during the build may rely on it.
  menus_ = {file, edit, task, view, help};
}

}  // namespace nimbrel::ui
