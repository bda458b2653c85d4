// Folding, search patterns and the LOCALIZED collation.
//
// Fold keeps no shared state (ICU's normalizer instances are immutable and
// thread-safe), so it may run from any thread. The collator is one shared
// object guarded by its own mutex: SQLite calls it from inside any statement.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "store/db.h"
#include "text.h"

namespace nimbrel::store {

namespace {

struct Collator {
  std::mutex mu;
  UCollator* coll = nullptr;

  Collator() {
    UErrorCode st = U_ZERO_ERROR;
    coll = ucol_open("", &st);
    if (U_FAILURE(st) || coll == nullptr) {
      std::fprintf(stderr, "store: cannot open the root collator: %s\n", u_errorName(st));
      std::abort();
    }
    ucol_setStrength(coll, UCOL_PRIMARY);
    ucol_setAttribute(coll, UCOL_NUMERIC_COLLATION, UCOL_ON, &st);
    if (U_FAILURE(st)) {
      std::fprintf(stderr, "store: cannot configure the root collator: %s\n", u_errorName(st));
      std::abort();
    }
  }
};

Collator& collator() {
  static Collator* c = new Collator();  // lives for the process: connections may outlive statics
  return *c;
}

int compare(std::string_view a, std::string_view b) {
  Collator& c = collator();
  UErrorCode st = U_ZERO_ERROR;
  UCollationResult r;
  {
    std::lock_guard<std::mutex> l(c.mu);
    r = ucol_strcollUTF8(c.coll, a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                         &st);
  }
  if (U_FAILURE(st)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

int collate(void*, int na, const void* a, int nb, const void* b) {
  return compare(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)),
                 std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
}

}  // namespace

namespace {

void appendLowerASCII(std::string_view text, std::string* out) {
  const size_t at = out->size();
  out->append(text);
  for (size_t i = at; i < out->size(); ++i) {
    char& ch = (*out)[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
}

// Appends code point c as UTF-8; a lone surrogate (which no decoded text
// holds) becomes U+FFFD, as ICU's own conversion writes it.
void appendUTF8(UChar32 c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Fold of a whole text through ICU (see Fold): decomposed, its nonspacing
// marks dropped, composed again, then each code point lowered. The marks
// are dropped and the case lowered over plain buffers, written once each:
// appended to ICU strings one code point at a time, a note of megabytes
// spent more time growing them than normalising.
void foldPiece(std::string_view text, std::string* out) {
  // Invalid UTF-8 becomes U+FFFD here.
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
  icu::UnicodeString folded;
  if (U_SUCCESS(st)) {
    icu::UnicodeString decomposed = nfd->normalize(in, st);
    if (U_SUCCESS(st)) {
      const int32_t n = decomposed.length();
      const UChar* src = decomposed.getBuffer();
      icu::UnicodeString stripped;
      UChar* dst = stripped.getBuffer(n > 0 ? n : 1);
      int32_t len = 0;
      if (src != nullptr && dst != nullptr) {
        for (int32_t i = 0; i < n;) {
          const int32_t start = i;
          UChar32 c;
          U16_NEXT(src, i, n, c);
          if (c >= 0x80 && u_charType(c) == U_NON_SPACING_MARK) continue;
          for (int32_t k = start; k < i; ++k) dst[len++] = src[k];
        }
        stripped.releaseBuffer(len);
        folded = nfc->normalize(stripped, st);
      } else {
        if (dst != nullptr) stripped.releaseBuffer(0);
        st = U_MEMORY_ALLOCATION_ERROR;
      }
    }
  }
  if (U_FAILURE(st)) folded = in;
  const int32_t n = folded.length();
  const UChar* f = folded.getBuffer();
  if (f == nullptr) return;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(f, i, n, c);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      appendUTF8(u_tolower(c), out);
    }
  }
}

// Texts are folded in pieces of about this many bytes, so that a note of
// megabytes is never held in its several UTF-16 forms at once.
constexpr size_t kFoldPiece = 64 * 1024;

// Where the piece that starts at from may end: before an ASCII character
// that an ASCII character (or the end) follows. Nothing there can combine
// across the cut: an ASCII character never joins the character before it,
// and one followed by another ASCII character has no mark after it.
size_t pieceEnd(std::string_view s, size_t from) {
  for (size_t i = std::min(s.size(), from + kFoldPiece); i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x80 &&
        (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      return i;
    }
  }
  return s.size();
}

bool isASCII(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string Fold(std::string_view text) {
  std::string out;
  if (isASCII(text)) {
    appendLowerASCII(text, &out);
    return out;
  }
  out.reserve(text.size());
  for (size_t from = 0; from < text.size();) {
    const size_t to = pieceEnd(text, from);
    const std::string_view piece = text.substr(from, to - from);
    if (isASCII(piece)) {
      appendLowerASCII(piece, &out);
    } else {
      foldPiece(piece, &out);
    }
    from = to;
  }
  return out;
}

std::string FoldOwned(std::string&& text) {
  if (!isASCII(text)) return Fold(text);
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return std::move(text);
}

std::string LikePattern(std::string_view text) {
  std::string f = Fold(text);
  std::string out = "%";
  out.reserve(f.size() + 8);
  for (char ch : f) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('%');
  return out;
}

std::string FTSPhrase(std::string_view text) {
  std::string f = Fold(text);
  std::string out = "\"";
  out.reserve(f.size() + 4);
  for (char ch : f) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

int CompareLocalized(std::string_view a, std::string_view b) { return compare(a, b); }

std::string CollatorVersion() {
  Collator& c = collator();
  UVersionInfo v;
  {
    std::lock_guard<std::mutex> l(c.mu);
    ucol_getVersion(c.coll, v);
  }
  char buf[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, buf);
  return buf;
}

void registerLocalized(sqlite3* db) {
  int rc = sqlite3_create_collation_v2(db, "LOCALIZED", SQLITE_UTF8, nullptr, collate, nullptr);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "store: cannot register the LOCALIZED collation: %s\n", sqlite3_errstr(rc));
    std::abort();
  }
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace nimbrel::store
