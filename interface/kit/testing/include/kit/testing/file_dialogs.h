// For view tests of the file dialogs: the tests' application is a
// QApplication and no desktop offers a dialog here, so a file dialog the app
// opens is Qt's own (a QFileDialog). These act on it as a user would: wait
// for it, go into a folder of its list, type into its name field, press its
// button. Main thread only.
#pragma once

#include <QString>

class QFileDialog;

namespace nimbrel::ui::testing {

// The file dialog now shown; null when none shows within the time.
QFileDialog* waitForFileDialog(int timeoutMs = 5000);
// Goes into the folder called name by a double click on it in the dialog's
// list (once the list shows it); false when it never does.
bool enterFolder(QFileDialog* dialog, const QString& name);
// Types text into the name field in place of what it holds.
void typeFileName(QFileDialog* dialog, const QString& text);
// What the name field holds.
QString fileNameText(QFileDialog* dialog);
// The text of the button that accepts the dialog.
QString acceptText(QFileDialog* dialog);
// Presses the button that accepts the dialog.
void pressAccept(QFileDialog* dialog);

}  // namespace nimbrel::ui::testing
