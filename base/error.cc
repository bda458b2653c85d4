/*
 * Implements errors as handles to shared records linked by cause, where an empty handle means
 * success. Is follows those links and compares records by address or identity, never by text.
 * FormatArgs expands the verbs and hands back the error given to %w, so that a caller can link it
 * as the cause.
 */
#include "base/error.h"

#include <cstdio>

#include "base/json.h"

namespace nimbrel::base {

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Fixed(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // The record's own address serves as its identity: it is unique while the record lives, and
  // copies of the handle share it.
  rep->identity = rep.get();
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::cause() const {
  if (!rep_ || !rep_->cause) return Error();
  return Error(std::const_pointer_cast<Rep>(rep_->cause));
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.rep_) return !rep_;
  // An error without an identity is sought by its record's address, so one made by New still
  // matches itself and whatever wraps it.
  const Rep* want = target.rep_->identity != nullptr ? target.rep_->identity : target.rep_.get();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == want || (r->identity != nullptr && r->identity == want)) return true;
  }
  return false;
}

namespace detail {

static void appendValue(std::string& out, const FmtArg& a) {
  char buf[64];
  switch (a.kind) {
    case FmtArg::kStr:
      out.append(a.str);
      break;
    case FmtArg::kInt:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a.i));
      out.append(buf);
      break;
    case FmtArg::kUint:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(a.u));
      out.append(buf);
      break;
    case FmtArg::kDouble:
      // Numbers take the JSON form; NaN and the infinities, which it refuses, are spelled here.
      // Only NaN differs from itself.
      if (!AppendJSONDouble(out, a.d)) out.append(a.d != a.d ? "NaN" : (a.d > 0 ? "+Inf" : "-Inf"));
      break;
    case FmtArg::kErr:
      out.append(a.err && *a.err ? a.err->text() : std::string("<nil>"));
      break;
    case FmtArg::kBool:
      out.append(a.b ? "true" : "false");
      break;
  }
}

std::string FormatArgs(std::string_view fmt, const FmtArg* args, size_t n, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A % at the very end has no verb after it and is printed as it stands.
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= n) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q':
        if (a.kind == FmtArg::kStr) {
          out.append(Quote(a.str));
        } else {
          std::string tmp;
          appendValue(tmp, a);
          out.append(Quote(tmp));
        }
        break;
      case 'w':
        // Only the first error given to %w is reported; later ones are printed but not linked.
        if (wrapped != nullptr && a.kind == FmtArg::kErr && *wrapped == nullptr) *wrapped = a.err;
        appendValue(out, a);
        break;
      default:  // s, v, d and anything else print the plain value
        appendValue(out, a);
        break;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace nimbrel::base
