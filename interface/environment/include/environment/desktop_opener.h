// Opening a link, a file or a folder with the desktop's application for it:
// xdg-open with the URL (a local file or folder by its path), as Qt's own
// opener runs it on Linux, but watched to its end, so that one nothing on
// this computer opens (no application set up for its kind) says so in the
// app's windows and not only on standard error: the reason goes to the
// reporter the app environment sets (its core's problem, which every main
// window shows in its alert).
//
// A failure counts when xdg-open cannot be started, or ends with a failure
// within 30 s: on a desktop without a desktop environment xdg-open waits for
// the application it started, and one that ran that long had the link.
//
// Main thread only.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace nimbrel::ui {

// Starts opening url; a failure is told to the reporter later.
void openOnDesktop(const QUrl& url);

// Where failures are told: the sentence to show. None by default.
void setDesktopOpenReporter(std::function<void(const QString&)> report);

// The program run and its arguments (xdg-open by default; tests point it at
// a stand-in).
void setDesktopOpenProgram(const QString& program);

// The sentence for url that could not be opened: exitCode is xdg-open's
// (3: no application is set up for it), -1 when it could not be started.
QString desktopOpenFailure(const QUrl& url, int exitCode);

}  // namespace nimbrel::ui
