// The place search, offline and against a local stand-in for the online
// service: results read from its replies, names composed from its address,
// the gazetteer when the service fails, and the app's User-Agent.
#include "place_search.h"

#include "place_reply.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include "kit/testing/peak_memory.h"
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

TEST(PlaceSearchTest, HostileRepliesAreCutAndBounded) {
  // An item of a search reply, and 200,000 of them (about 10 MB a second
  // streamed without end, as one endless array).
  const QByteArray item = R"({"name":"Nowhere","display_name":"Nowhere, Land","lat":"10.5","lon":"20.5"},)";
  const QString longName(100000, QLatin1Char('n'));
  int trickled = 0;
  StandInServer service([&](const StandInServer::Request& r) -> StandInServer::Answer {
    const QUrlQuery q(QUrl(QString::fromUtf8(r.path)).query());
    const QString what = q.queryItemValue("q", QUrl::FullyDecoded);
    if (r.path.startsWith("/reverse?")) {
      if (q.queryItemValue("lat").startsWith("52.")) {
        // A name of 5 million characters: over the cap, cut off.
        return {200, "application/json", R"({"name":")", [&, left = 5'000'000]() mutable {
                  if (left <= 0) return QByteArray();
                  left -= 65536;
                  return left > 0 ? QByteArray(65536, 'n') : QByteArray(R"(","address":{"country":"X"}})");
                }};
      }
      // A long name under the cap: kept, cut to length.
      return {200, "application/json",
              R"({"name":")" + longName.toUtf8() + R"(","address":{"city":"Town","country":"Land"}})"};
    }
    if (what == "many") {
      QByteArray body = "[";
      for (int i = 0; i < 50; ++i) body += item;
      body += R"({"name":")" + longName.toUtf8() + R"(","lat":"1","lon":"2"}])";
      return {200, "application/json", body};
    }
    if (what == "Berlin") {
      return {200, "application/json", "[", [&] { return item.repeated(1000); }};
    }
    if (what == "Paris") {
      // Sent on to the endless reply.
      return {302, "text/html", {}, {}, 0, "Location: /search?q=Berlin\r\n"};
    }
    if (what == "Tokyo") {
      return {200, "application/json", "[", [&] { return item.repeated(1000); }, 0, "Content-Length: 75497472\r\n"};
    }
    // A byte every 20 ms.
    return {200, "application/json", "[", [&] { return ++trickled < 100000 ? QByteArray(" ") : QByteArray(); }, 20};
  });
  PlaceSearch online(service.base() + "/");
  online.setDeadline(1000);

  // Ten results at most, and names cut to length.
  const QList<PlaceResult> many = searchFor(online, QStringLiteral("many"));
  EXPECT_EQ(many.size(), PlaceSearch::kResults);
  EXPECT_EQ(many.value(0).name, "Nowhere");
  // An endless reply, the same behind a redirect, one that declares 72 MB,
  // one that trickles: each cut, the gazetteer answers.
  testing::resetPeak();
  const long peakBefore = testing::peakKiB();
  for (const char* q : {"Berlin", "Paris", "Tokyo", "São Paulo"}) {
    const QList<PlaceResult> r = searchFor(online, QString::fromUtf8(q));
    EXPECT_EQ(r.value(0).name, QString::fromUtf8(q)) << q;
  }
  // What the app held meanwhile: a reply up to the cap and what its reply
  // read ahead, however slowly its main thread came round to it; and the
  // server got out only the cap and what the kernel's socket buffers take.
  EXPECT_LT(testing::peakKiB() - peakBefore, testing::kHeldKiB);
  EXPECT_LT(service.moreSent(), 3 * (PlaceReply::kMaxBytes + testing::kSocketBuffers));
  EXPECT_LT(trickled, 200);
  // A 5-million-character name is cut off with its reply (the gazetteer
  // names the place); a long one under the cap is cut to length.
  EXPECT_EQ(nameOf(online, {52.52, 13.405}), "Berlin, Germany");
  const std::optional<QString> named = nameOf(online, {10, 10});
  EXPECT_LE(named.value_or(QString()).size(), PlaceReply::kMaxAddressChars);
  EXPECT_TRUE(named.value_or(QString()).startsWith(QStringLiteral("nnnn")));
}

TEST(PlaceSearchTest, RepliesAreReadWithinTheirBounds) {
  // Results past the limit, bad coordinates, long names.
  const QByteArray reply = "[" + QByteArray(R"({"name":"a","lat":"1","lon":"2"},)").repeated(3) +
                           R"({"name":"far","lat":"91","lon":"2"},{"name":"nan","lat":"nan","lon":"2"},)" +
                           R"({"name":")" + QByteArray(1000, 'x') + R"(","display_name":")" + QByteArray(1000, 'y') +
                           R"(","lat":"-1","lon":"-2"}])";
  const QList<PlaceResult> r = PlaceReply::search(reply, 4);
  ASSERT_EQ(r.size(), 4);
  EXPECT_EQ(r[3].name.size(), PlaceReply::kMaxNameChars);
  EXPECT_TRUE(r[3].name.endsWith(QChar(0x2026)));
  EXPECT_EQ(r[3].subtitle.size(), PlaceReply::kMaxAddressChars);
  EXPECT_EQ(r[3].coordinate, (geo::Coordinate{-1, -2}));
  EXPECT_EQ(PlaceReply::search(reply, 2).size(), 2);
  EXPECT_TRUE(PlaceReply::search("[" + QByteArray(PlaceReply::kMaxBytes, ' ') + "]", 10).isEmpty());
  EXPECT_TRUE(PlaceReply::search("{}", 10).isEmpty());
  EXPECT_EQ(PlaceReply::reverse(R"({"error":"Unable to geocode"})"), std::nullopt);
  EXPECT_EQ(PlaceReply::reverse("not json"), std::nullopt);
  EXPECT_EQ(PlaceReply::reverse(R"({"name":"Tor","address":{"town":"Stadt","country":"Land"}})"), "Tor, Stadt, Land");
  // A cut never splits a character outside the Basic Multilingual Plane.
  const QString emoji = QString::fromUtf8("a\U0001F600\U0001F600");
  EXPECT_EQ(PlaceReply::cut(emoji, 3), QString::fromUtf8("a…"));
  EXPECT_EQ(PlaceReply::cut(emoji, 5), emoji);
}

}  // namespace
}  // namespace nimbrel::ui
