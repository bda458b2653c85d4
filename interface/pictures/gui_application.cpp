#include "pictures/gui_application.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace nimbrel::ui {

void needGuiApplication() {
  if (QCoreApplication::instance()) return;
  // Arguments that live as long as the application, which stays until the
  // program ends.
  static int argc = 1;
  static char name[] = "nimbrel-pictures";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
}

}  // namespace nimbrel::ui
