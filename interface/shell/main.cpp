#include <QtQml/qqmlextensionplugin.h>

#include "shell/app_main.h"

Q_IMPORT_QML_PLUGIN(NimbrelPlugin)

int main(int argc, char** argv) { nimbrel::ui::runApp(argc, argv); }
