// InspectorPresenter: what the inspector column shows for the window's
// selection; InspectorView only binds to it.
//
//   - exactly one ID selected and its record loaded: the task editor of the
//     first loaded record. A new editor is made for each task; a reload that
//     brings a new copy of the same task keeps the editor and its state;
//   - otherwise fewer than two IDs (none, or one not loaded yet or gone):
//     the placeholder "No task selected";
//   - two or more: the bulk summary, whether or not the records have loaded.
//
// The selection's records are the window's (WindowModel.selectedTasks, kept
// until the load for a new selection answers), so after a click on another
// task the previous editor stays for that moment. An editor that leaves
// (another case, another task, the inspector closed) saves its changes as
// it goes.
//
// BulkSummary: the count of selected tasks, four actions on all of them and
// the first 30 names. Its labels follow the loaded records: "Mark All as Not
// Done" when every one is completed (or none has loaded), else "Mark All as
// Done"; "Unflag All" when every one is flagged, else "Flag All"; a toggle
// sets all unless all already are, and then clears all. "Move To…" and
// "Delete…" only raise the window's flags; the window shows the sheet.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "editor_services.h"
#include "task_editor.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {


class BulkSummary : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the inspector")
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QString completeLabel READ completeLabel NOTIFY changed)
  Q_PROPERTY(QString flagLabel READ flagLabel NOTIFY changed)
  // The first 30 records: {"name", "completed"}.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  // "and N more" past the first 30, else "".
  Q_PROPERTY(QString moreText READ moreText NOTIFY changed)

 public:
  static constexpr int kShownRows = 30;

  explicit BulkSummary(QObject* parent = nullptr) : QObject(parent) {}
  void setModel(WindowModel* model);

  QString headline() const;
  QString completeLabel() const;
  QString flagLabel() const;
  QVariantList rows() const;
  QString moreText() const;

  Q_INVOKABLE void toggleCompleted();
  Q_INVOKABLE void toggleFlagged();
  Q_INVOKABLE void moveTasks();
  Q_INVOKABLE void deleteTasks();

 signals:
  void changed();

 private:
  QPointer<WindowModel> model_;
};

class InspectorPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(Content content READ content NOTIFY contentChanged)
  Q_PROPERTY(nimbrel::ui::TaskEditor* editor READ editor NOTIFY editorChanged)
  Q_PROPERTY(nimbrel::ui::BulkSummary* bulk READ bulk CONSTANT)

 public:
  enum Content { Empty, Editor, Bulk };
  Q_ENUM(Content)

  explicit InspectorPresenter(QObject* parent = nullptr);
  ~InspectorPresenter() override;

  // The engine that makes the inspector gets the app's image providers
  // (the editors' symbols).
  void classBegin() override;
  void componentComplete() override {}

  WindowModel* model() const { return model_; }
  void setModel(WindowModel* model);
  Content content() const { return content_; }
  TaskEditor* editor() const { return editor_; }
  BulkSummary* bulk() const { return bulk_; }

  // For tests: the clock, calendar, autosave wait and link opener the
  // editors made from now on use.
  void setServices(const EditorServices& services) { services_ = services; }

 signals:
  void modelChanged();
  void contentChanged();
  void editorChanged();

 private:
  void update();
  void dropEditor();

  QPointer<WindowModel> model_;
  Content content_ = Empty;
  TaskEditor* editor_ = nullptr;
  BulkSummary* bulk_ = nullptr;
  EditorServices services_ = EditorServices::system();
};

}  // namespace nimbrel::ui
