#include "records/queries.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nimbrel::ui {
namespace {

TEST(Queries, WrittenKeys) {
  EXPECT_EQ(dumpJson(toJson(TaskQuery{})), R"({"context":""})");
  TaskQuery q{"Home", ListSpec::from(SidebarItem::flagged()), "open", "milk", "manual", 200};
  EXPECT_EQ(dumpJson(toJson(q)),
            R"({"context":"Home","list":{"kind":"flagged"},"view":"open","search":"milk","sort":"manual","limit":200})");
  EXPECT_EQ(decodeOK<TaskQuery>(dumpJson(toJson(q)).constData()), q);
  EXPECT_EQ(dumpJson(toJson(FileQuery{"", "image", std::nullopt, 240})), R"({"context":"","kind":"image","limit":240})");

  Placement p{"General", "Inbox", "Inbox", std::nullopt};
  EXPECT_EQ(dumpJson(toJson(p)), R"({"context":"General","category":"Inbox","project":"Inbox"})");
  Placement f = p;
  f.flagged = false;
  EXPECT_EQ(dumpJson(toJson(f)), R"({"context":"General","category":"Inbox","project":"Inbox","flagged":false})");
  EXPECT_FALSE(p == f);
}

TEST(Queries, Decoding) {
  Placement p = decodeOK<Placement>(R"({"context":"c","category":"k","project":"p"})");
  EXPECT_FALSE(p.flagged.has_value());
  EXPECT_NE(decodeError<Placement>(R"({"context":"c","category":"k"})"), "");
  EXPECT_NE(decodeError<GeoBox>(R"({"minLatitude":1,"maxLatitude":2,"minLongitude":3})"), "");
  EXPECT_NE(decodeError<TaskQuery>(R"({"context":"","limit":"5"})"), "");
}

TEST(Queries, EqualityAndHashing) {
  TaskQuery a{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 200};
  TaskQuery b = a;
  b.limit = 400;
  EXPECT_FALSE(a == b);  // raising the limit reloads the list
  GeoBox x{0, 1, 2, 3}, y{-0.0, 1, 2, 3};
  EXPECT_EQ(x, y);
  EXPECT_EQ(qHash(x), qHash(y));
}

}  // namespace
}  // namespace nimbrel::ui
