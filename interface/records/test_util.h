// Helpers of the records tests.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <ostream>

#include "records/json.h"

namespace nimbrel::ui {

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

inline Json J(const char* text) { return Json::parse(text); }

// Reads text as T, failing the test when it does not decode.
template <typename T>
T decodeOK(const char* text) {
  QString error;
  std::optional<T> v = decodeJson<T>(QByteArrayView(text), &error);
  EXPECT_TRUE(v.has_value()) << text << ": " << error.toStdString();
  return v.value_or(T{});
}

// The failure's message when text does not decode as T; empty when it does.
template <typename T>
QString decodeError(const char* text) {
  QString error;
  std::optional<T> v = decodeJson<T>(QByteArrayView(text), &error);
  return v ? QString() : (error.isEmpty() ? QStringLiteral("?") : error);
}

}  // namespace nimbrel::ui
