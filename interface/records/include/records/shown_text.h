// The part of a long text that a view lays out.
//
// A task's name and notes may be as long as the core keeps (4 MiB, from
// another device or another program). A Text lays out everything it holds
// whenever it is shown, reused or resized (its natural width is one line of
// all of it), so a name handed to the view whole froze the window for
// seconds and held hundreds of megabytes while it was shown. Views are
// therefore handed only what they can show: the start of the text, cut
// where a character ends (a letter with its marks, an emoji; never half of
// a pair of surrogates), with "…" where it was cut, as an elided line ends.
// Where the text is edited or saved it is kept whole (the editor's fields
// edit their shown part and keep the rest: records/shown_part.h).
//
// Lengths are in UTF-16 units, as QString counts them. No state; any thread.
#pragma once

#include <QString>
#include <QStringView>

#include <string_view>

namespace nimbrel::ui {

// The most of a name (or of a line of notes) a view outside the editor
// shows: three lines, a list row's most, across the widest screen (7,680
// pixels, 8K) in the narrowest glyph of the app's text (about 3 pixels: an
// "i" or a "." at 11 pixels) make 7,680 characters. Every other place shows
// less of a name: one line (a chip, a tray item, a bulk row, a file's task),
// two (a timeline block), or a tool tip of the same name. Laid out, such a
// text takes a few milliseconds.
inline constexpr qsizetype kShownTextChars = 7680;

// The longest run without a place to break a line that a field showing a
// whole text wraps (the notes field): wrapping a run costs in the square
// of its length (20,000 characters without a break took over a second).
// 2,000 characters pass any word and the web addresses people share (sites
// keep theirs under about 2,000); a field's part ends before a longer run
// goes on.
inline constexpr qsizetype kShownRunChars = 2000;

// Where text is cut to keep at most `most` units: the last end of a
// character at or before most (text.size() when it is no longer). Reads
// only the few characters around the cut, however long text is, and back
// through a run of flags that reaches it (a flag is a pair of regional
// indicators, paired from the run's start).
qsizetype shownCut(QStringView text, qsizetype most);

// What a view shows of text: all of it while it holds at most `most`
// units, else its start and "…", together at most `most` units.
QString shownText(const QString& text, qsizetype most = kShownTextChars);

// shownText of the text whose UTF-8 bytes are utf8, decoding no more of
// them than the cut reads: a name of megabytes costs its shown part, not a
// copy of itself twice its size.
QString shownTextOfUtf8(std::string_view utf8, qsizetype most = kShownTextChars);

// The first line of text that is not empty (the pieces between line
// feeds), as shownText shows it. Reads no further than that line.
QString shownFirstLine(const QString& text, qsizetype most = kShownTextChars);

// Where a field that wraps and edits its text should cut it: at most `most`
// units (shownCut), and before any run without a place to break a line
// grows past longestRun units. Reads at most `most` units of text.
qsizetype wrappableCut(QStringView text, qsizetype most, qsizetype longestRun = kShownRunChars);

}  // namespace nimbrel::ui
