// Running a program that may start others and must not outlive its time
// limit: a thumbnailer, and whatever it starts, including what leaves its
// process group or its session (setsid) or is left behind when its parent
// ends. A process group, or the thumbnailer's own children, would not hold
// those; the reaper below does, without privileges, a cgroup or a PID
// namespace.
//
// The reaper is a child of the app that makes itself the "subreaper" of
// everything it starts (PR_SET_CHILD_SUBREAPER): a process below it whose
// parent ends is handed to the reaper rather than to the system's first
// process, however it detached itself, so every descendant stays below it.
// It starts the program, then waits until the program ends, the time limit
// passes, or the app goes away (the app holds the other end of a socket
// pair, which closes when the app ends, however it ends). Then, round after
// round until none are left, it kills every process it still has as a child
// and reaps them; a killed process's children come to it in turn. Only then
// does it end, itself holding no files of the app (it closed them all, and
// holds its standard streams on /dev/null, as the program's are).
//
// Between fork and its end the reaper runs only async-signal-safe system
// calls (the app is multithreaded): everything it needs is prepared before
// the fork, and it finds its children by reading /proc/<pid>/stat with
// plain reads.
#pragma once

#include <QString>
#include <QStringList>

namespace nimbrel::ui {

// Runs program (an absolute path) with args, its standard streams on
// /dev/null, under a reaper; blocks until everything it started has ended.
// True only when the program ended by itself within timeoutMs with status 0.
// With memoryBytes, the program's RLIMIT_DATA (its heap and other private
// writable memory; what it starts inherits it). Any thread.
bool runReaped(const QString& program, const QStringList& args, int timeoutMs, quint64 memoryBytes = 0);

}  // namespace nimbrel::ui
