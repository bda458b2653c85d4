// The app's own translations, compiled into the program: for now the
// English plural forms, which turn one counted text ("%n file(s)") into
// "1 file" and "2 files". Every other language falls back to them where it
// has no translation of its own.
//
// Main thread, once the application object exists.
#pragma once

#include <QString>

namespace nimbrel::ui {

// Installs the translations into the application; true when they loaded.
// Calling it again changes nothing.
bool installTranslations();

// Where the compiled English forms live (a resource of the program).
QString englishTranslationsPath();

}  // namespace nimbrel::ui
