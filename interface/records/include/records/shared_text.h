// Long texts decoded from the core's replies, shared between their holders.
//
// A task's name comes to the app in every reply that lists the task: the
// list's page, the selected tasks, the editor's own fetch, and again in each
// refresh while the rows before it are still shown. A copy of a task names
// it the same. In UTF-16 a name of 3.9 MB costs 7.8 MB each time it is
// decoded; decoded through sharedText, a long text equal to one the app
// still holds is handed out as that one (QString shares its data, and a
// holder that changes its copy gets its own), so it costs once however many
// rows, records and replies hold it.
//
// Texts shorter than kSharedTextFrom bytes are decoded as they are: sharing
// them would cost more than it saves. The table keeps a text only while
// someone else holds it too: each long decode drops the ones it alone holds,
// so at most the last long text decoded stays after its holders are gone,
// until the next long decode. Thread-safe: replies are decoded on the request
// pool's threads.
#pragma once

#include <QString>

namespace nimbrel::ui {

inline constexpr qsizetype kSharedTextFrom = 64 * 1024;

// The text of `size` bytes of UTF-8 at `data`, exactly as
// QString::fromUtf8(data, size) decodes it.
QString sharedText(const char* data, qsizetype size);

// How many long texts the table holds now (for tests).
qsizetype sharedTextCount();

}  // namespace nimbrel::ui
