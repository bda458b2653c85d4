#include "records/dates.h"

#include <QTimeZone>

#include <cmath>

namespace nimbrel::ui {

namespace {

constexpr qint64 kMsPerDay = 86'400'000;

qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const qint64 era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<qint64>(doe) - 719468;
}

void civilFromDays(qint64 z, qint64* y, unsigned* m, unsigned* d) {
  z += 719468;
  const qint64 era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<qint64>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

bool leapYear(qint64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(qint64 y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Reads exactly n ASCII digits at text[*i].
bool digits(const QString& text, qsizetype* i, int n, int* out) {
  if (*i + n > text.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    QChar c = text[*i + k];
    if (!isAsciiDigit(c)) return false;
    v = v * 10 + (c.unicode() - u'0');
  }
  *i += n;
  *out = v;
  return true;
}

bool expect(const QString& text, qsizetype* i, char16_t c) {
  if (*i >= text.size() || text[*i] != QChar(c)) return false;
  ++*i;
  return true;
}

// Reads "YYYY-MM-DDTHH:MM:SS" then, when withFraction, ".fff", then the zone.
std::optional<qint64> readISO(const QString& t, bool withFraction) {
  qsizetype i = 0;
  int year, month, day, hour, minute, second, ms = 0;
  if (!digits(t, &i, 4, &year) || !expect(t, &i, u'-') || !digits(t, &i, 2, &month) || !expect(t, &i, u'-') ||
      !digits(t, &i, 2, &day) || !expect(t, &i, u'T') || !digits(t, &i, 2, &hour) || !expect(t, &i, u':') ||
      !digits(t, &i, 2, &minute) || !expect(t, &i, u':') || !digits(t, &i, 2, &second)) {
    return std::nullopt;
  }
  if (withFraction && (!expect(t, &i, u'.') || !digits(t, &i, 3, &ms))) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  qint64 offsetMinutes = 0;
  if (i < t.size() && t[i] == u'Z') {
    ++i;
  } else if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    const int sign = t[i] == u'-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(t, &i, 2, &oh)) return std::nullopt;
    if (i < t.size() && t[i] == u':') ++i;
    if (!digits(t, &i, 2, &om) || oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  qint64 days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  qint64 secs = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return secs * 1000 + ms;
}

}  // namespace

Date Date::fromSecs(double secs) {
  if (!std::isfinite(secs)) return Date();
  return Date(static_cast<qint64>(std::llround(secs * 1000.0)));
}

Date Date::fromDateTime(const QDateTime& dt) { return dt.isValid() ? Date(dt.toMSecsSinceEpoch()) : Date(); }

Date Date::now() { return Date(QDateTime::currentMSecsSinceEpoch()); }

QDateTime Date::toDateTime() const { return QDateTime::fromMSecsSinceEpoch(ms_, QTimeZone::utc()); }

QString formatDate(Date d) {
  const qint64 ms = d.msecs();
  const qint64 days = floorDiv(ms, kMsPerDay);
  const qint64 rest = ms - days * kMsPerDay;
  qint64 y;
  unsigned m, dd;
  civilFromDays(days, &y, &m, &dd);
  const qint64 secOfDay = rest / 1000;
  return QStringLiteral("%1-%2-%3T%4:%5:%6.%7Z")
      .arg(y, 4, 10, QChar(u'0'))
      .arg(m, 2, 10, QChar(u'0'))
      .arg(dd, 2, 10, QChar(u'0'))
      .arg(secOfDay / 3600, 2, 10, QChar(u'0'))
      .arg(secOfDay / 60 % 60, 2, 10, QChar(u'0'))
      .arg(secOfDay % 60, 2, 10, QChar(u'0'))
      .arg(rest % 1000, 3, 10, QChar(u'0'));
}

QString normaliseFraction(const QString& text) {
  const qsizetype dot = text.indexOf(u'.');
  const qsizetype tee = text.indexOf(u'T');
  if (dot < 0 || tee < 0 || tee > dot) return text;
  qsizetype end = dot + 1;
  while (end < text.size() && text[end].isDigit()) ++end;
  QString fraction = (text.mid(dot + 1, end - dot - 1) + QStringLiteral("000")).left(3);
  return text.left(dot) + u'.' + fraction + text.mid(end);
}

std::optional<Date> parseDate(const QString& text) {
  const QString t = normaliseFraction(text);
  std::optional<qint64> ms = readISO(t, true);
  if (!ms) ms = readISO(t, false);
  if (!ms) return std::nullopt;
  return *ms < 0 ? noDate() : Date::fromMSecs(*ms);
}

bool isUTCMidnight(Date d) {
  const qint64 rest = d.msecs() - floorDiv(d.msecs(), kMsPerDay) * kMsPerDay;
  return rest < 1000;
}

}  // namespace nimbrel::ui
