#include "calendarkit/date_formatter.h"

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include "icu_calendar.h"

namespace nimbrel::ui {

namespace {

// The skeleton of each style: which fields, how wide; the locale's pattern
// generator orders and punctuates them.
const char* skeletonOf(DateFormatter::Style style) {
  using Style = DateFormatter::Style;
  switch (style) {
    case Style::AbbreviatedDate: return "yMMMd";
    case Style::CompleteDate: return "yMMMMEEEEd";
    case Style::ShortTime: return "jmm";
    case Style::AbbreviatedDateShortTime: return "yMMMdjmm";
    case Style::MonthYear: return "yMMMM";
    case Style::DayMonth: return "MMMd";
    case Style::DayMonthYear: return "yMMMd";
    case Style::WeekdayDay: return "EEEd";
    case Style::DayNumber: return "d";
    case Style::Hour: return "j";
  }
  return "yMMMd";
}

}  // namespace

struct DateFormatter::Impl {
  std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(Style style, const UserCalendar& calendar) : impl_(std::make_unique<Impl>()) {
  const icu::Locale& locale = calendar.impl().locale;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return;
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeletonOf(style)), status);
  if (U_FAILURE(status)) return;
  auto f = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
  if (U_FAILURE(status)) return;
  impl_->format = std::move(f);
  // The calendar's zone, and Gregorian whatever the locale's own calendar.
  if (impl_->format) impl_->format->setCalendar(*calendar.impl().cal);
}

DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;
DateFormatter::~DateFormatter() = default;

QString DateFormatter::format(Date d) const {
  if (!impl_ || !impl_->format) return {};
  icu::UnicodeString out;
  impl_->format->format(static_cast<UDate>(d.msecs()), out);
  return toQString(out);
}

}  // namespace nimbrel::ui
