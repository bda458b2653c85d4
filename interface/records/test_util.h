// Helpers of the records tests.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <initializer_list>
#include <ostream>
#include <utility>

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

// Values equal to base must hash like it; each value that differs from base
// in one field (named by its label) must compare unequal and hash apart, so a
// hash that skips a field shows here.
template <typename T>
void expectEqualityAndHash(const T& base, std::initializer_list<T> same,
                           std::initializer_list<std::pair<const char*, T>> differing) {
  for (const T& v : same) {
    EXPECT_TRUE(v == base);
    EXPECT_EQ(qHash(v), qHash(base));
    EXPECT_EQ(qHash(v, 42), qHash(base, 42));
  }
  for (const auto& [field, v] : differing) {
    SCOPED_TRACE(field);
    EXPECT_FALSE(v == base);
    EXPECT_NE(qHash(v), qHash(base));
  }
}

}  // namespace nimbrel::ui
