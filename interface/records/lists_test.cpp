#include "records/lists.h"

#include <gtest/gtest.h>

#include "records/queries.h"
#include "test_util.h"

namespace nimbrel::ui {
namespace {

TEST(SidebarItem, JSONRoundTrip) {
  const SidebarItem items[] = {SidebarItem::inbox(InboxType::Links), SidebarItem::flagged(),
                               SidebarItem::allTasks(),             SidebarItem::category("Work"),
                               SidebarItem::project("Work", "Q3"),  SidebarItem::calendar(),
                               SidebarItem::map(),                   SidebarItem::files()};
  for (const SidebarItem& item : items) {
    QByteArray text = dumpJson(toJson(item));
    EXPECT_EQ(decodeOK<SidebarItem>(text.constData()), item) << text.constData();
  }
  EXPECT_EQ(dumpJson(toJson(SidebarItem::inbox(InboxType::Links))), R"({"inbox":{"_0":"links"}})");
  EXPECT_EQ(dumpJson(toJson(SidebarItem::project("W", "P"))), R"({"project":{"category":"W","project":"P"}})");
  EXPECT_EQ(dumpJson(toJson(SidebarItem::map())), R"({"map":{}})");
}

TEST(SidebarItem, DecodingFailures) {
  EXPECT_EQ(decodeError<SidebarItem>(R"({"flagged":{},"map":{}})"), "Invalid number of keys found, expected one.");
  EXPECT_EQ(decodeError<SidebarItem>(R"({})"), "Invalid number of keys found, expected one.");
  EXPECT_NE(decodeError<SidebarItem>(R"({"project":{"category":"Work"}})"), "");
  EXPECT_NE(decodeError<SidebarItem>(R"({"inbox":{"_0":"Links"}})"), "");
  EXPECT_EQ(decodeOK<SidebarItem>(R"({"flagged":{},"other":1})"), SidebarItem::flagged());
}

TEST(SidebarItem, EqualityIsExact) {
  EXPECT_FALSE(SidebarItem::category("Work") == SidebarItem::category("work"));
  EXPECT_FALSE(SidebarItem::inbox(InboxType::All) == SidebarItem::inbox(InboxType::Text));
}

TEST(ContextScope, JSON) {
  EXPECT_EQ(dumpJson(toJson(ContextScope::all())), R"({"all":{}})");
  EXPECT_EQ(dumpJson(toJson(ContextScope::named("Home"))), R"({"named":{"_0":"Home"}})");
  EXPECT_EQ(decodeOK<ContextScope>(R"({"named":{"_0":"Home"}})"), ContextScope::named("Home"));
}

TEST(ListEnumerations, RawValuesAndTitles) {
  EXPECT_FALSE(sortOrder::fromRaw("Manual").has_value());
  EXPECT_EQ(sortOrder::fromRaw("startSoonest"), TaskSortOrder::StartSoonest);
  EXPECT_EQ(sortOrder::title(TaskSortOrder::NameAscending), QString::fromUtf8("Name (A\xe2\x80\x93Z)"));
  EXPECT_EQ(sortOrder::all().size(), 7);
  EXPECT_EQ(inboxType::title(InboxType::All), "Inbox");
  EXPECT_EQ(inboxType::rawValue(InboxType::Emails), "emails");
  QStringList views;
  for (TaskViewType v : viewType::all()) views << viewType::rawValue(v);
  EXPECT_EQ(views, (QStringList{"open", "flagged", "completed", "all"}));
}

// Every raw value round-trips as a JSON text; other texts (foreign names a
// raw value of another enumeration) and non-texts fail with their reason.
template <typename E>
void expectRawCoding(const char* type, QString (*rawValue)(E), const QList<E>& all, const char* foreign) {
  SCOPED_TRACE(type);
  for (E e : all) {
    const Json j = toJson(e);
    EXPECT_EQ(j, Json(rawValue(e).toStdString()));
    QString error;
    EXPECT_EQ(tryRead<E>(j, &error), e) << error.toStdString();
  }
  const QString capitalised = rawValue(all.first()).replace(0, 1, rawValue(all.first()).at(0).toUpper());
  for (const QString& text : {capitalised, QString(), QString::fromLatin1(foreign), rawValue(all.first()) + u' '}) {
    QString error;
    EXPECT_FALSE(tryRead<E>(Json(text.toStdString()), &error).has_value()) << text.toStdString();
    EXPECT_EQ(error, QStringLiteral("Cannot initialize %1 from invalid String value %2").arg(QLatin1String(type), text));
  }
  for (const char* notText : {"0", "null", "true", R"(["all"])", R"({"_0":"all"})"}) {
    QString error;
    EXPECT_FALSE(tryRead<E>(J(notText), &error).has_value()) << notText;
    EXPECT_TRUE(error.startsWith("Expected to decode a string but found")) << error.toStdString();
  }
}

TEST(ListEnumerations, JSONCodingByRawValue) {
  expectRawCoding<InboxType>("InboxType", inboxType::rawValue, inboxType::all(), "flagged");
  expectRawCoding<TaskSortOrder>("TaskSortOrder", sortOrder::rawValue, sortOrder::all(), "all");
  expectRawCoding<TaskViewType>("TaskViewType", viewType::rawValue, viewType::all(), "manual");
  // The sidebar's inbox payload is read by the same rule.
  EXPECT_EQ(decodeError<SidebarItem>(R"({"inbox":{"_0":"Links"}})"),
            "Cannot initialize InboxType from invalid String value Links");
  EXPECT_EQ(decodeError<SidebarItem>(R"({"inbox":{"_0":3}})"), "Expected to decode a string but found a number instead.");
}

TEST(ContextScope, EqualityAndHashing) {
  expectEqualityAndHash(ContextScope::named("Home"), {ContextScope::named(QString("Ho") + "me")},
                        {{"name", ContextScope::named("home")}, {"all", ContextScope::all()}});
  // An empty name is still a named scope, not every context.
  expectEqualityAndHash(ContextScope::all(), {ContextScope()}, {{"named", ContextScope::named("")}});
}

TEST(ListEnumerations, ViewMatches) {
  TaskItem atEpoch, oneSecond, flaggedDone;
  oneSecond.completionDate = Date::fromSecs(1);
  flaggedDone.flagged = true;
  flaggedDone.completionDate = Date::fromSecs(100);
  EXPECT_TRUE(viewType::matches(TaskViewType::Completed, oneSecond));
  EXPECT_FALSE(viewType::matches(TaskViewType::Completed, atEpoch));
  EXPECT_TRUE(viewType::matches(TaskViewType::Open, atEpoch));
  EXPECT_FALSE(viewType::matches(TaskViewType::Flagged, flaggedDone));
  EXPECT_TRUE(viewType::matches(TaskViewType::All, flaggedDone));
}

TEST(ListSpec, FromSidebarItem) {
  EXPECT_EQ(dumpJson(toJson(ListSpec::from(SidebarItem::project("C", "P")))),
            R"({"kind":"project","category":"C","project":"P"})");
  EXPECT_EQ(dumpJson(toJson(ListSpec::from(SidebarItem::inbox(InboxType::All)))), R"({"kind":"inbox","inbox":"all"})");
  EXPECT_EQ(dumpJson(toJson(ListSpec::from(SidebarItem::flagged()))), R"({"kind":"flagged"})");
  EXPECT_EQ(dumpJson(toJson(ListSpec::from(SidebarItem::allTasks()))), R"({"kind":"all"})");
  EXPECT_EQ(dumpJson(toJson(ListSpec::from(SidebarItem::category("C")))), R"({"kind":"category","category":"C"})");
}

}  // namespace
}  // namespace nimbrel::ui
