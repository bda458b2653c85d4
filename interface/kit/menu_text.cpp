#include "kit/menu_text.h"

namespace nimbrel::ui {

QString literalMenuText(const QString& text) {
  QString out = text;
  return out.replace(u'&', QStringLiteral("&&"));
}

}  // namespace nimbrel::ui
