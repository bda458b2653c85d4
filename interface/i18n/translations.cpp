#include "i18n/translations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace nimbrel::ui {

QString englishTranslationsPath() { return QStringLiteral(":/nimbrel/i18n/nimbrel_en.qm"); }

bool installTranslations() {
  // Owned by the application, so that it lives as long as the lookups.
  static QTranslator* english = nullptr;
  if (english != nullptr) return true;
  auto* t = new QTranslator(QCoreApplication::instance());
  if (!t->load(englishTranslationsPath()) || !QCoreApplication::installTranslator(t)) {
    delete t;
    return false;
  }
  english = t;
  return true;
}

}  // namespace nimbrel::ui
