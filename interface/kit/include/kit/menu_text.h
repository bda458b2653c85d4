// Texts of the user's (context, category and project names) shown in menu
// items. Quick Controls read "&" in a menu item's text as the mark of a
// mnemonic: "R&D" would show as "RD" and answer Alt+D. Doubled, the
// ampersand shows as itself.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace nimbrel::ui {

// text with every "&" doubled.
QString literalMenuText(const QString& text);

class MenuText : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE QString literal(const QString& text) const { return literalMenuText(text); }
};

}  // namespace nimbrel::ui
