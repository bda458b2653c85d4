/*
 * Carries edits from the form to storage and stored changes back to the form. The draft's setters
 * go through editDraft, which changes the draft, signals it, and starts the notes autosave or a
 * suggestion fetch when the text behind it changed. commit hands draft and base to TaskSaves,
 * whose acknowledgement updates the copies and raises savesAcknowledged_. A new core revision
 * leads to reloadStored, which uses that count and the reload numbers to decide whether a reply
 * may be applied. Edits, saves and reloads need appear() first: until then there is no draft and
 * shown_ is false.
 */
#include "task_editor.h"

#include <QGuiApplication>

#include "calendarkit/date_formatter.h"
#include "client/core.h"
#include "editor_copies.h"
#include "editor_services.h"
#include "editors/task_saves.h"
#include "event_editor.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

// Exact, case-sensitive match. Any other name, "" included, gives nothing, which setFocusField
// takes as no focus.
std::optional<TaskEditor::Field> TaskEditor::fieldFromName(const QString& name) {
  static const std::pair<const char*, Field> kNames[] = {
      {"name", Field::Name},       {"context", Field::Context}, {"category", Field::Category},
      {"project", Field::Project}, {"url", Field::Url},         {"notes", Field::Notes}};
  for (const auto& [n, f] : kNames) {
    if (name == QLatin1String(n)) return f;
  }
  return std::nullopt;
}

// The inverse of fieldFromName; a new field needs an entry in both, or focusField() and
// setFocusField() would disagree on its name.
QString TaskEditor::fieldName(Field f) {
  switch (f) {
    case Field::Name: return QStringLiteral("name");
    case Field::Context: return QStringLiteral("context");
    case Field::Category: return QStringLiteral("category");
    case Field::Project: return QStringLiteral("project");
    case Field::Url: return QStringLiteral("url");
    case Field::Notes: return QStringLiteral("notes");
  }
  return {};
}

// Name to Context and Name to none give true; none to Name and Name to Name give false, as no
// field was left.
bool TaskEditor::commitsOnFocusChange(std::optional<Field> from, std::optional<Field> to) {
  return from.has_value() && from != to;
}

// The copies hold no draft yet. The signals connected here may arrive before appear(), which is
// harmless: onRevision returns while shown_ is false, and commit returns without a draft.
TaskEditor::TaskEditor(const TaskItem& initial, WindowModel* model, Core* core, const EditorServices& services,
                       QObject* parent)
    : QObject(parent),
      taskID_(initial.id),
      initial_(initial),
      model_(model),
      core_(core),
      services_(std::make_unique<EditorServices>(services)),
      copies_(std::make_unique<EditorCopies>()),
      notesAutosave_(services.makeDelay()) {
  event_ = new EventEditor(this, *services_);
  connect(core_, &Core::stateChanged, this, &TaskEditor::onRevision);
  // Switching to another app saves what the form holds.
  if (qGuiApp != nullptr) connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    // Every state but active counts, so hidden and suspended save as well as inactive.
    if (s != Qt::ApplicationActive) commit();
  });
  TaskSaves::of(core_)->addEditor(this, [this] { commit(); });
}

// An editor destroyed while on screen still saves its draft; after an earlier disappear() the
// shown_ check makes this do nothing.
TaskEditor::~TaskEditor() { disappear(); }

bool TaskEditor::isReady() const { return copies_->isReady(); }

void TaskEditor::appear() {
  if (shown_) return;
  // Set before the reload is asked for, because a reply that finds shown_ false is dropped.
  shown_ = true;
  // The form fills from the initial record at once and does not wait for the fetch; the reload
  // below then brings in what is stored now.
  copies_->appear(initial_);
  emit draftChanged();
  emit shownChanged();
  reloadStored();
}

void TaskEditor::disappear() {
  if (!shown_) return;
  commit();
  shown_ = false;
  // Suggestion replies still on their way no longer count. Reload replies and save
  // acknowledgements are turned away by shown_ instead.
  suggestionLoads_.invalidate();
  if (core_) TaskSaves::of(core_)->removeEditor(this);
}

// ---- the draft ---------------------------------------------------------------

const TaskItem& TaskEditor::draft() const {
  // Lets the getters return empty fields before appear() without each checking for a draft.
  // Otherwise the result refers to the live draft, so a value needed after a change must be copied
  // first, as editDraft does.
  static const TaskItem kNone;
  return copies_->draft() ? *copies_->draft() : kNone;
}

QString TaskEditor::name() const { return draft().name; }
void TaskEditor::setName(const QString& v) { setText(&TaskItem::name, v); }
QString TaskEditor::context() const { return draft().context; }
void TaskEditor::setContext(const QString& v) { setText(&TaskItem::context, v); }
QString TaskEditor::category() const { return draft().category; }
void TaskEditor::setCategory(const QString& v) { setText(&TaskItem::category, v); }
QString TaskEditor::project() const { return draft().project; }
void TaskEditor::setProject(const QString& v) { setText(&TaskItem::project, v); }
QString TaskEditor::url() const { return draft().url; }
void TaskEditor::setUrl(const QString& v) { setText(&TaskItem::url, v); }
QString TaskEditor::notes() const { return draft().notes; }
void TaskEditor::setNotes(const QString& v) { setText(&TaskItem::notes, v); }
QString TaskEditor::location() const { return draft().location; }
void TaskEditor::setLocation(const QString& v) { setText(&TaskItem::location, v); }
double TaskEditor::latitude() const { return draft().latitude; }
void TaskEditor::setLatitude(double v) { setNumber(&TaskItem::latitude, v); }
double TaskEditor::longitude() const { return draft().longitude; }
void TaskEditor::setLongitude(double v) { setNumber(&TaskItem::longitude, v); }
double TaskEditor::altitude() const { return draft().altitude; }
void TaskEditor::setAltitude(double v) { setNumber(&TaskItem::altitude, v); }

QUrl TaskEditor::link() const {
  if (!isReady()) return {};
  return draft().linkURL().value_or(QUrl());
}

void TaskEditor::setText(QString TaskItem::*field, const QString& value) {
  // Writing back the value the field already holds stops here, so a bound control that echoes it
  // causes no further draftChanged.
  if (!isReady() || draft().*field == value) return;
  editDraft([&](TaskItem& t) { t.*field = value; });
}

void TaskEditor::setNumber(double TaskItem::*field, double value) {
  if (!isReady() || draft().*field == value) return;
  editDraft([&](TaskItem& t) { t.*field = value; });
}

// The change may touch several fields, so what it affected is found by comparing copies taken
// before and after. This only alters the draft and signals it; saving is left to commit.
void TaskEditor::editDraft(const std::function<void(TaskItem&)>& change) {
  if (!isReady()) return;
  const QString notesBefore = draft().notes;
  const QString listTextBefore = focusedListText();
  change(copies_->editDraft());
  emit draftChanged();
  if (draft().notes != notesBefore) scheduleNotesAutosave();
  if (focusedListText() != listTextBefore) loadSuggestions();
}

QString TaskEditor::focusedListText() const {
  // No focus is treated as Name, which is not a list field, so both end in the default branch.
  // loadSuggestions and chooseSuggestion rely on the same substitution.
  switch (focus_.value_or(Field::Name)) {
    case Field::Context: return draft().context;
    case Field::Category: return draft().category;
    case Field::Project: return draft().project;
    default: return {};
  }
}

// ---- the shown copy -----------------------------------------------------------

bool TaskEditor::isCompleted() const { return copies_->shown() && copies_->shown()->isCompleted(); }
bool TaskEditor::isFlagged() const { return copies_->shown() && copies_->shown()->flagged; }
QString TaskEditor::createdText() const { return dateText(copies_->shown() ? copies_->shown()->createdAt : noDate()); }
QString TaskEditor::updatedText() const { return dateText(copies_->shown() ? copies_->shown()->updatedAt : noDate()); }
bool TaskEditor::isWaitingToSync() const { return copies_->shown() && copies_->shown()->localUpdatedAt.isSet(); }

QString TaskEditor::dateText(Date d) const {
  if (!d.isSet()) return QStringLiteral("\u2014");
  // The formatter is built for each call with the calendar the services give at that moment.
  return DateFormatter(DateFormatter::Style::AbbreviatedDateShortTime, services_->calendar()).format(d);
}

// ---- focus and suggestions ------------------------------------------------------

QString TaskEditor::focusField() const { return focus_ ? fieldName(*focus_) : QString(); }

void TaskEditor::setFocusField(const QString& field) {
  const std::optional<Field> next = fieldFromName(field);
  if (next == focus_) return;
  const std::optional<Field> previous = focus_;
  // Focus moves before the commit and the fetch, since loadSuggestions reads focus_ to pick the
  // column.
  focus_ = next;
  emit focusFieldChanged();
  if (commitsOnFocusChange(previous, next)) commit();
  loadSuggestions();
}

void TaskEditor::loadSuggestions() {
  QString column;
  QString text;
  QString category;
  switch (focus_.value_or(Field::Name)) {
    case Field::Context:
      column = QStringLiteral("context");
      text = draft().context;
      break;
    case Field::Category:
      column = QStringLiteral("category");
      text = draft().category;
      break;
    case Field::Project:
      column = QStringLiteral("project");
      text = draft().project;
      category = draft().category;  // typed but not yet saved counts
      break;
    default:
      // Focus elsewhere: the list stays as it is, and a late reply is dropped.
      suggestionLoads_.invalidate();
      return;
  }
  if (!core_ || !isReady()) return;
  // Taking a ticket makes the earlier ones stale, so only the reply to the latest request can
  // change the list.
  const Generation::Ticket t = suggestionLoads_.next();
  core_->fetchSuggestions(column, text, category, this, [this, t](Expected<std::optional<QStringList>> r) {
    if (!suggestionLoads_.isCurrent(t)) return;
    // A failed fetch, or a reply without a list, empties the suggestions; keeping the old ones
    // would offer names that belong to another text or column.
    QStringList names = r.ok() ? r.value().value_or(QStringList()) : QStringList();
    if (names == suggestions_) return;
    suggestions_ = std::move(names);
    emit suggestionsChanged();
  });
}

// The name goes through the ordinary setter, so it changes the draft and fetches suggestions for
// the new text, but is not saved until the next commit.
void TaskEditor::chooseSuggestion(const QString& name) {
  switch (focus_.value_or(Field::Name)) {
    case Field::Context: setContext(name); break;
    case Field::Category: setCategory(name); break;
    case Field::Project: setProject(name); break;
    default: break;
  }
}

// ---- saving and reloading -----------------------------------------------------------

void TaskEditor::commit() {
  // This save includes the notes, so a pending autosave would only repeat it.
  notesAutosave_->cancel();
  if (!core_ || !copies_->draft() || !copies_->base()) return;
  QPointer<TaskEditor> self(this);
  // Both copies are passed because the difference between them tells which fields the user
  // changed; the merge lays just those over the newest stored task.
  TaskSaves::of(core_)->save(taskID_, *copies_->draft(), *copies_->base(), model_ ? model_->undoManager() : nullptr,
                             [self](const TaskItem& draft, const TaskItem& base) {
                               // The save can outlast the editor, so the callback holds a QPointer
                               // and checks it before touching any member.
                               if (!self || !self->shown_) return;
                               self->copies_->acknowledge(draft, base);
                               // Tells reloads already under way that their reply may predate this
                               // save.
                               ++self->savesAcknowledged_;
                             },
                             this);
}

void TaskEditor::scheduleNotesAutosave() {
  // Notes that change without focus, for instance through a reload, start no timer.
  if (focus_ != Field::Notes) return;
  notesAutosave_->start(kNotesAutosave, [this] { commit(); });
}

void TaskEditor::onRevision() {
  if (!shown_ || !core_) return;
  const qint64 revision = core_->state().revision;
  // The core signals other state changes too; only a new revision is worth a fetch.
  if (revision == revision_) return;
  reloadStored();
}

void TaskEditor::reloadStored() {
  if (!core_) return;
  revision_ = core_->state().revision;
  // If reloads 1 and 2 are under way and 2 answers first, reloadApplied_ becomes 2 and reply 1 is
  // dropped, as 1 <= 2. If 1 answers first, both are applied in turn.
  const quint64 t = ++reloadsStarted_;
  const quint64 acknowledged = savesAcknowledged_;
  core_->fetchTask(taskID_, this, [this, t, acknowledged](std::optional<TaskItem> latest) {
    // A reload for an older revision never overwrites a newer one's; one
    // that answers before its newer sibling still counts (it may bring the
    // editor's own save, which the draft must no longer hold as a change).
    if (!shown_ || t <= reloadApplied_ || !latest) return;
    // Base already holds a save acknowledged since this reload was asked
    // for, and the core may have read the task before storing that save
    // (reads do not queue behind the edit lane): rebased on it, the draft
    // would take the save back, and a change derived from the draft next
    // (the rule's start when the event becomes all-day) would build on the
    // older task. The newest reload asks again instead; an older one
    // leaves it to its newer sibling.
    if (acknowledged != savesAcknowledged_) {
      if (t == reloadsStarted_) reloadStored();
      return;
    }
    reloadApplied_ = t;
    // Taken before the copies reload, because rebasing can change the draft's notes and list
    // fields without going through editDraft.
    const QString notesBefore = draft().notes;
    const QString listTextBefore = focusedListText();
    copies_->reload(*latest);
    emit draftChanged();
    emit shownChanged();
    if (draft().notes != notesBefore) scheduleNotesAutosave();
    // The suggestions are keyed on the focused list field's text.
    if (focusedListText() != listTextBefore) loadSuggestions();
  });
}

// ---- actions -------------------------------------------------------------------

void TaskEditor::toggleCompleted(bool value) {
  // The draft and the shown copy stay untouched here; the toggle's new state appears once a new
  // revision reloads the stored copy. Without a window model the change is sent with no undo
  // stack.
  if (core_) core_->setCompleted({taskID_}, value, model_ ? model_->undoManager() : nullptr);
}

void TaskEditor::toggleFlagged(bool value) {
  if (core_) core_->setFlagged({taskID_}, value, model_ ? model_->undoManager() : nullptr);
}

// Uses the draft's link, so an address typed but not yet saved can be opened. Before the editor is
// ready link() is an empty QUrl, which is not valid, and nothing happens.
void TaskEditor::openLink() {
  const QUrl url = link();
  // link() holds web and mail addresses only; checked again where it leaves.
  if (url.isValid() && isOpenableLink(url)) services_->openLink(url);
}

}  // namespace nimbrel::ui
