// RenameSheetPresenter: the rename sheet, which renames a context, a
// category or a project in every task that carries it ("rename").
//
// The name field starts with the current name; "Rename" (or Return) is
// enabled once the trimmed name is not empty and differs from it, letter
// case included. A category or project rename is limited to the sidebar's
// context when one is chosen. The window's sidebar follows a renamed
// category or project at once, before the core answers; when the core
// refuses, the sidebar goes back to the old name (unless the user has moved
// on meanwhile) and the failure goes to the app's alert. The undo step is
// registered on the window's stack when the reply comes.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "windowmodel/window_model.h"

namespace nimbrel::ui {

class RenameSheetPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  // As WindowModel::renamingTarget gives it: {"kind", "name", "project"}.
  Q_PROPERTY(QVariantMap target READ targetMap WRITE setTargetMap NOTIFY targetChanged)
  Q_PROPERTY(QString title READ title NOTIFY targetChanged)
  Q_PROPERTY(QString explanation READ explanation NOTIFY explanationChanged)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(bool canRename READ canRename NOTIFY nameChanged)

 public:
  explicit RenameSheetPresenter(QObject* parent = nullptr);

  WindowModel* model() const { return model_; }
  void setModel(WindowModel* model);
  QVariantMap targetMap() const;
  void setTargetMap(const QVariantMap& target);
  const std::optional<RenameTarget>& target() const { return target_; }
  void setTarget(const std::optional<RenameTarget>& target);

  // The name being changed: the context, the category or the project.
  QString currentName() const;
  QString title() const;
  QString explanation() const;
  QString name() const { return name_; }
  void setName(const QString& name);
  bool canRename() const;

  // The sheet is shown: the field takes the current name.
  Q_INVOKABLE void appeared();
  // "Rename" or Return: whether it was sent (the sheet then closes).
  Q_INVOKABLE bool rename();

 signals:
  void modelChanged();
  void targetChanged();
  void explanationChanged();
  void nameChanged();

 private:
  Core* core() const;
  QString sidebarContext() const;

  QPointer<WindowModel> model_;
  std::optional<RenameTarget> target_;
  QString name_;
};

}  // namespace nimbrel::ui
