// The place search, offline and against a local stand-in for the online
// service: results read from its replies, names composed from its address,
// the gazetteer when the service fails, and the app's User-Agent.
#include "place_search.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include "kit/testing/qt_test_main.h"
#include "testing/stand_in_server.h"

namespace nimbrel::ui {
namespace {

using testing::StandInServer;
using testing::spinUntil;

QList<PlaceResult> searchFor(PlaceSearch& s, const QString& query) {
  std::optional<QList<PlaceResult>> got;
  s.search(query, nullptr, [&](QList<PlaceResult> r) { got = r; });
  EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
  return got.value_or(QList<PlaceResult>());
}

std::optional<QString> nameOf(PlaceSearch& s, geo::Coordinate c) {
  std::optional<std::optional<QString>> got;
  s.reverse(c, nullptr, [&](std::optional<QString> r) { got = r; });
  EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
  return got.value_or(std::nullopt);
}

TEST(PlaceSearchTest, OfflineFindsTownsAndNamesCoordinates) {
  PlaceSearch offline{QString()};
  for (const char* q : {"Berlin", "Tokyo", "São Paulo"}) {
    const QList<PlaceResult> r = searchFor(offline, QString::fromUtf8(q));
    ASSERT_FALSE(r.isEmpty()) << q;
    EXPECT_EQ(r.front().name, QString::fromUtf8(q));
  }
  EXPECT_EQ(searchFor(offline, QStringLiteral("Berlin")).front().subtitle, "Berlin, Germany");
  EXPECT_EQ(nameOf(offline, {52.52, 13.405}), "Berlin, Germany");
  EXPECT_EQ(nameOf(offline, {30, -40}), std::nullopt);
  EXPECT_TRUE(searchFor(offline, QStringLiteral("  ")).isEmpty());
}

TEST(PlaceSearchTest, OnlineRepliesAndFallingBackWhenTheServiceFails) {
  bool failing = false;
  StandInServer service([&](const StandInServer::Request& r) -> StandInServer::Answer {
    if (failing) return {500, "text/plain", "down"};
    if (r.path.startsWith("/search?")) {
      return {200, "application/json",
              R"([{"name":"Brandenburger Tor","display_name":"Brandenburger Tor, Pariser Platz, Berlin, Deutschland",
                   "lat":"52.5162746","lon":"13.3777041"},
                  {"display_name":"Pariser Platz, Berlin","lat":"52.516","lon":"13.379"},
                  {"name":"broken","lat":"north","lon":"1"}])"};
    }
    if (r.path.contains("lat=0.000000")) return {200, "application/json", R"({"error":"Unable to geocode"})"};
    return {200, "application/json",
            R"({"name":"Brandenburger Tor","address":{"road":"Pariser Platz","city":"Berlin","country":"Deutschland"}})"};
  });
  PlaceSearch online(service.base() + "/");
  const QList<PlaceResult> found = searchFor(online, QStringLiteral("Brandenburger Tor"));
  ASSERT_EQ(found.size(), 2);
  EXPECT_EQ(found[0], (PlaceResult{"Brandenburger Tor", "Brandenburger Tor, Pariser Platz, Berlin, Deutschland",
                                   {52.5162746, 13.3777041}}));
  EXPECT_EQ(found[1].name, "Pariser Platz");
  const QUrlQuery asked(QUrl(QString::fromUtf8(service.requests().front().path)).query());
  EXPECT_EQ(asked.queryItemValue("q", QUrl::FullyDecoded), "Brandenburger Tor");
  EXPECT_EQ(asked.queryItemValue("format"), "jsonv2");
  EXPECT_TRUE(service.requests().front().userAgent.startsWith("nimbrel/"));

  EXPECT_EQ(nameOf(online, {52.5163, 13.3777}), "Brandenburger Tor, Berlin, Deutschland");
  EXPECT_EQ(nameOf(online, {0, 0}), std::nullopt);  // the service knows no place there

  // The service fails: the gazetteer answers.
  failing = true;
  ASSERT_FALSE(searchFor(online, QStringLiteral("Tokyo")).isEmpty());
  EXPECT_EQ(searchFor(online, QStringLiteral("Tokyo")).front().subtitle, "Tokyo, Japan");
  EXPECT_EQ(nameOf(online, {52.52, 13.405}), "Berlin, Germany");
  service.stop();
  EXPECT_EQ(nameOf(online, {35.6762, 139.6503}), "Tokyo, Japan");
}

}  // namespace
}  // namespace nimbrel::ui
