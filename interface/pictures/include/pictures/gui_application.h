// Drawing text (an SVG's, a PDF page's) needs the fonts of a
// QGuiApplication. The app and the tests have one already: nothing to do.
// The picture worker makes none at its start, since most of what it decodes
// is photos, which need no fonts, and a GUI application's setup (its
// platform plugin, the fonts' configuration) is a good part of a start: it
// is made here, the first time a drawing or a PDF page needs it.
#pragma once

namespace nimbrel::ui {

// A QGuiApplication from here on, made now if the program has no
// application yet (which only its main thread may do).
void needGuiApplication();

}  // namespace nimbrel::ui
