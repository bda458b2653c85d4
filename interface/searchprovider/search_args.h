// What the search provider takes of its callers' arguments before it does
// anything with them. Every call on the bus comes from another program: a
// list of a million IDs or a search of megabytes costs the provider no more
// than a person's search, and a reply never grows past the bus's message
// limit, which would cost the provider its connection (and so its life).
// The terms of a search are bounded by the index itself
// (searchindex::SearchTerms).
//
// Qt Core only; no state.
#pragma once

#include <QString>
#include <QStringList>

namespace nimbrel::searchprovider {

// The most results a call asks the details of that are answered (a search
// returns at most 50), the longest text an ID can be (a task's is far
// shorter), and the longest name or description a result shows.
inline constexpr qsizetype kMaxMetas = 100;
inline constexpr qsizetype kMaxIDChars = 256;
inline constexpr qsizetype kMaxMetaChars = 500;

// Whether id can be a task's ID at all.
bool PlausibleID(const QString& id);
// The IDs whose details are looked up: each once, in order, only plausible
// ones, at most kMaxMetas.
QStringList ResultIDs(const QStringList& ids);
// A name or description as a result shows it: at most kMaxMetaChars
// characters (a pair of surrogates is never split).
QString MetaText(const QString& text);
// The search handed to the app: the terms joined by blanks, at most
// searchindex::kMaxSearchChars characters.
QString LaunchText(const QStringList& terms);

}  // namespace nimbrel::searchprovider
