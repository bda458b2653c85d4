// JSON helpers where bytes must be exact.
//
// Payloads that pass through the system (request arguments, reply payloads)
// are validated and compacted onto one line without being re-serialised, so
// numbers and strings keep their exact bytes. The writers here produce
// compact JSON that is always valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::base {

// Checks that text is exactly one JSON value (white space around it allowed;
// strings must be valid UTF-8) and returns it with every insignificant white
// space removed; all other bytes are kept as they are. The error names the
// problem and its byte offset, never the text itself.
Result<std::string> CompactJSON(std::string_view text);

// "nesting too deep": the error CompactJSON and CheckJSON wrap when objects
// and arrays nest more than 10,000 levels deep, text that is otherwise
// readable JSON. Compared with Is().
const Error& ErrJSONTooDeep();

// True when text is exactly one JSON value (as CompactJSON accepts).
bool ValidJSON(std::string_view text);

// Checks text as CompactJSON does, without copying it: CompactJSON's error
// when it is not one JSON value; otherwise *compact tells whether the text is
// its own compact form (no white space to drop).
Error CheckJSON(std::string_view text, bool* compact);

// Appends s as a JSON string: quotes, the escapes \" \\ \b \f \n \r \t and
// \u00XX for other control characters; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// Appends a finite double the way Go's encoding/json writes float64: the
// shortest text that reads back exactly, in plain notation for magnitudes in
// [1e-6, 1e21) and exponent notation (1e-07 as 1e-7) otherwise. Returns false
// and appends nothing for NaN and infinities, which JSON cannot hold.
bool AppendJSONDouble(std::string& out, double v);

// The length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII),
// with its code point in *cp; 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and code points beyond U+10FFFF included).
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* cp);

// Appends the UTF-8 form of code point cp (at most U+10FFFF).
void AppendUTF8(std::string& out, uint32_t cp);

// The end of the JSON number that starts at s[i] (-?int frac? exp?), or
// std::string_view::npos when no valid number starts there.
size_t ScanJSONNumber(std::string_view s, size_t i);

// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Go's %q: a double-quoted string with Go escapes (\a \b \f \n \r \t \v \\ \",
// \xNN for bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable
// runes); printable characters, non-ASCII included, are kept.
std::string Quote(std::string_view s);

}  // namespace nimbrel::base
