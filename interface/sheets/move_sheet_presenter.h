// MoveSheetPresenter: the move sheet, which moves a window's selected tasks
// to a context, category and project picked from lists or typed anew. The
// tasks are those selected when the sheet was asked for
// (WindowModel::moveTargets), whatever is selected by the time "Move" is
// pressed.
//
// When the sheet shows (load) it asks for the contexts ("sidebar" of every
// context) and fills its fields from the first loaded record of those
// tasks, or from the settings (the sidebar's context, else the default
// context; the default category and project). The answer fills only the
// fields the user has not touched yet: what was typed before it came stays.
//
// Typing asks for suggestions ("suggestions"): categories for the category
// field, and projects of the typed category for the project field, which
// reloads when either field changes. "Move" sends "tasks.move" with those
// tasks that still exist, the three texts as typed and keepContext false
// (the tasks take the chosen context too); the sheet closes at once, the
// undo step is registered on the window's stack when the reply comes, and a
// failure (or tasks gone meanwhile) goes to the app's alert.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

class MoveSheetPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(QString title READ title NOTIFY titleChanged)
  Q_PROPERTY(QString context READ context WRITE chooseContext NOTIFY fieldsChanged)
  Q_PROPERTY(QString category READ category WRITE typeCategory NOTIFY fieldsChanged)
  Q_PROPERTY(QString project READ project WRITE typeProject NOTIFY fieldsChanged)
  Q_PROPERTY(QStringList contextOptions READ contextOptions NOTIFY contextOptionsChanged)
  Q_PROPERTY(QStringList categorySuggestions READ categorySuggestions NOTIFY suggestionsChanged)
  Q_PROPERTY(QStringList projectSuggestions READ projectSuggestions NOTIFY suggestionsChanged)
  Q_PROPERTY(bool canMove READ canMove NOTIFY fieldsChanged)

 public:
  explicit MoveSheetPresenter(QObject* parent = nullptr);

  WindowModel* model() const { return model_; }
  void setModel(WindowModel* model);

  // "Move 1 task", "Move <n> tasks".
  static QString titleFor(int count);
  QString title() const;
  QString context() const { return context_; }
  QString category() const { return category_; }
  QString project() const { return project_; }
  // The user's choice and typing: the field counts as touched.
  void chooseContext(const QString& name);
  void typeCategory(const QString& text);
  void typeProject(const QString& text);

  // The contexts the picker offers: those of the sidebar (the default
  // context when there are none), then the chosen one when it is missing.
  QStringList contextOptions() const;
  QStringList categorySuggestions() const { return categorySuggestions_; }
  QStringList projectSuggestions() const { return projectSuggestions_; }
  // A category and a project that are more than white space.
  bool canMove() const;

  // The sheet is shown.
  Q_INVOKABLE void load();
  // "Move": sends the move; the sheet closes without waiting.
  Q_INVOKABLE void move();

 signals:
  void modelChanged();
  void titleChanged();
  void fieldsChanged();
  void contextOptionsChanged();
  void suggestionsChanged();

 private:
  // The tasks the sheet moves: those selected when the window raised it.
  QStringList tasks() const;
  Core* core() const;
  void setFields(const QString& context, const QString& category, const QString& project);
  void loadCategorySuggestions();
  void loadProjectSuggestions();

  QPointer<WindowModel> model_;
  QString context_;
  QString category_;
  QString project_;
  bool contextTouched_ = false;
  bool categoryTouched_ = false;
  bool projectTouched_ = false;
  QStringList contexts_;
  QStringList categorySuggestions_;
  QStringList projectSuggestions_;
};

}  // namespace nimbrel::ui
