// TaskEditor: the editor of one task in the inspector; TaskEditorView only
// binds to it.
//
// It keeps three copies of the task (EditorCopies): the draft the form
// edits, the stored copy the draft is based on, and the newest stored copy.
// The toggles and the footer show the newest stored copy; every field the
// user types into shows the draft.
//
// Saving (commit) hands the draft and its base to the app's TaskSaves, which
// fetches the newest stored copy, merges in the fields the user changed and
// sends "task.update" unless nothing new would be stored; saves of a task
// run one after the other and outlive the editor. The editor learns of the
// stored result only through the published revision, which reloads the
// stored copy and rebases the draft on it; a reload a newer one has
// superseded is dropped when its reply comes late, and one asked for before
// a save of the editor's was answered is asked again (it may predate it).
//
// When a commit happens:
//
//   | trigger                 | when                                             |
//   |-------------------------|--------------------------------------------------|
//   | focus change            | focus leaves one of the six text fields          |
//   | submit                  | Return in Name, Context, Category, Project, URL  |
//   | notes autosave          | 1.5 s after the last change of the notes while   |
//   |                         | the notes field has focus                        |
//   | the app becomes inactive| another app takes over                           |
//   | quitting                | the app's quit commits every open editor first   |
//   | disappearance           | another task or several selected, selection      |
//   |                         | cleared, inspector hidden, window closed         |
//   | embedded sections       | the event editor and the location section call   |
//   |                         | commit after a change                            |
//
// "Done" and "Flagged" are not part of the draft: they send
// "tasks.setCompleted" and "tasks.setFlagged" at once. The list fields offer
// up to 12 names in use ("suggestions") while they have focus; a reply to an
// older text is dropped once a newer one has been asked for.
//
// The location section of another part of the app edits the draft's place
// through location, latitude, longitude and altitude and calls commit().
//
// Main thread only. Made by the inspector (InspectorPresenter), one per
// selected task; its view is rebuilt for each new editor.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/generation.h"
#include "records/task_item.h"
#include "records/shown_part.h"

Q_MOC_INCLUDE("event_editor.h")

namespace nimbrel::ui {

class Core;
class Delay;
class EditorCopies;
class EventEditor;
class WindowModel;
struct EditorServices;

class TaskEditor : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the inspector")
  Q_PROPERTY(QString taskID READ taskID CONSTANT)
  // False until the editor has appeared: the view shows progress instead.
  Q_PROPERTY(bool ready READ isReady NOTIFY draftChanged)
  // The draft's fields.
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY draftChanged)
  Q_PROPERTY(QString context READ context WRITE setContext NOTIFY draftChanged)
  Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY draftChanged)
  Q_PROPERTY(QString project READ project WRITE setProject NOTIFY draftChanged)
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY draftChanged)
  Q_PROPERTY(QString notes READ notes WRITE setNotes NOTIFY draftChanged)
  // What the name and notes fields show of the draft's (all of it, unless
  // it passes the field's limit: records/shown_part.h), and what each says under it
  // while it shows only a part ("" otherwise). The fields edit through
  // editShownName and editShownNotes.
  Q_PROPERTY(QString shownName READ shownName NOTIFY draftChanged)
  Q_PROPERTY(QString nameNote READ nameNote NOTIFY draftChanged)
  Q_PROPERTY(QString shownNotes READ shownNotes NOTIFY draftChanged)
  Q_PROPERTY(QString notesNote READ notesNote NOTIFY draftChanged)
  Q_PROPERTY(QString location READ location WRITE setLocation NOTIFY draftChanged)
  Q_PROPERTY(double latitude READ latitude WRITE setLatitude NOTIFY draftChanged)
  Q_PROPERTY(double longitude READ longitude WRITE setLongitude NOTIFY draftChanged)
  Q_PROPERTY(double altitude READ altitude WRITE setAltitude NOTIFY draftChanged)
  // The draft's link (web and mail addresses only), for "Open Link".
  Q_PROPERTY(bool hasLink READ hasLink NOTIFY draftChanged)
  Q_PROPERTY(QUrl link READ link NOTIFY draftChanged)
  // The newest stored copy's state.
  Q_PROPERTY(bool completed READ isCompleted NOTIFY shownChanged)
  Q_PROPERTY(bool flagged READ isFlagged NOTIFY shownChanged)
  Q_PROPERTY(QString createdText READ createdText NOTIFY shownChanged)
  Q_PROPERTY(QString updatedText READ updatedText NOTIFY shownChanged)
  Q_PROPERTY(bool waitingToSync READ isWaitingToSync NOTIFY shownChanged)
  // The focused text field: "name", "context", "category", "project", "url",
  // "notes", or "" for none. The view sets it as focus moves.
  Q_PROPERTY(QString focusField READ focusField WRITE setFocusField NOTIFY focusFieldChanged)
  Q_PROPERTY(QStringList suggestions READ suggestions NOTIFY suggestionsChanged)
  Q_PROPERTY(nimbrel::ui::EventEditor* event READ event CONSTANT)

 public:
  enum class Field { Name, Context, Category, Project, Url, Notes };

  // The field of a focus name ("name" …), or nothing.
  static std::optional<Field> fieldFromName(const QString& name);
  static QString fieldName(Field f);
  // Whether moving focus from one field (or none) to another (or none) saves:
  // whenever focus leaves a field.
  static bool commitsOnFocusChange(std::optional<Field> from, std::optional<Field> to);

  static constexpr std::chrono::milliseconds kNotesAutosave{1500};
  // The most characters the name and notes fields lay out at once: within
  // a frame or two on a slow machine, and far beyond what a person writes
  // there (a name of 1,000 characters fills 30 lines of the inspector).
  // Either ends sooner where a run without a place to break a line passes
  // kShownRunChars (records/shown_text.h).
  static constexpr qsizetype kShownNameChars = 1000;
  static constexpr qsizetype kShownNotesChars = 20000;

  TaskEditor(const TaskItem& initial, WindowModel* model, Core* core, const EditorServices& services,
             QObject* parent = nullptr);
  ~TaskEditor() override;

  const QString& taskID() const { return taskID_; }
  bool isReady() const;
  // The copies (for the embedded sections and tests).
  const EditorCopies& copies() const { return *copies_; }

  // The editor comes on screen: the copies become the initial record and the
  // stored copy is reloaded.
  void appear();
  // It leaves the screen: commits, and stops reacting.
  void disappear();

  // --- the draft ---------------------------------------------------------
  QString name() const;
  void setName(const QString& v);
  QString context() const;
  void setContext(const QString& v);
  QString category() const;
  void setCategory(const QString& v);
  QString project() const;
  void setProject(const QString& v);
  QString url() const;
  void setUrl(const QString& v);
  QString notes() const;
  void setNotes(const QString& v);
  QString shownName() const { return nameShown_.shown(name()); }
  QString nameNote() const { return nameShown_.note(name()); }
  Q_INVOKABLE void editShownName(const QString& text) { setName(nameShown_.edit(name(), text)); }
  QString shownNotes() const { return notesShown_.shown(notes()); }
  QString notesNote() const { return notesShown_.note(notes()); }
  Q_INVOKABLE void editShownNotes(const QString& text) { setNotes(notesShown_.edit(notes(), text)); }
  QString location() const;
  void setLocation(const QString& v);
  double latitude() const;
  void setLatitude(double v);
  double longitude() const;
  void setLongitude(double v);
  double altitude() const;
  void setAltitude(double v);
  bool hasLink() const { return link().isValid(); }
  QUrl link() const;
  // Applies a change to the draft (the event section's way in). REQUIRES: isReady().
  void editDraft(const std::function<void(TaskItem&)>& change);
  const TaskItem& draft() const;

  // --- the shown copy ------------------------------------------------------
  bool isCompleted() const;
  bool isFlagged() const;
  QString createdText() const;
  QString updatedText() const;
  bool isWaitingToSync() const;

  QString focusField() const;
  void setFocusField(const QString& field);
  const QStringList& suggestions() const { return suggestions_; }
  EventEditor* event() const { return event_; }

  // Saves what the draft holds (see the trigger table).
  Q_INVOKABLE void commit();
  // Return in a one-line field.
  Q_INVOKABLE void submit() { commit(); }
  Q_INVOKABLE void toggleCompleted(bool value);
  Q_INVOKABLE void toggleFlagged(bool value);
  Q_INVOKABLE void openLink();
  // A suggestion chosen: the focused list field takes that name.
  Q_INVOKABLE void chooseSuggestion(const QString& name);

 signals:
  void draftChanged();
  void shownChanged();
  void focusFieldChanged();
  void suggestionsChanged();

 private:
  void setText(QString TaskItem::*field, const QString& value);
  void setNumber(double TaskItem::*field, double value);
  void reloadStored();
  void onRevision();
  void scheduleNotesAutosave();
  void loadSuggestions();
  // The text of the focused list field; empty when focus is elsewhere.
  QString focusedListText() const;
  QString dateText(Date d) const;

  QString taskID_;
  TaskItem initial_;
  QPointer<WindowModel> model_;
  QPointer<Core> core_;
  std::unique_ptr<EditorServices> services_;
  std::unique_ptr<EditorCopies> copies_;
  std::unique_ptr<Delay> notesAutosave_;
  std::optional<Field> focus_;
  QStringList suggestions_;
  quint64 reloadsStarted_ = 0;
  quint64 reloadApplied_ = 0;  // the newest reload whose reply has been applied
  quint64 savesAcknowledged_ = 0;  // saves whose stored result base has taken
  Generation suggestionLoads_;
  qint64 revision_ = -1;
  bool shown_ = false;  // between appear() and disappear()
  EventEditor* event_ = nullptr;
  mutable ShownPart nameShown_{kShownNameChars};
  mutable ShownPart notesShown_{kShownNotesChars};
};

}  // namespace nimbrel::ui
