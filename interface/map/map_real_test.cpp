// The map screen against the real core (offline, "testing" on), in the real
// main window, with a local stand-in for the tile server: pins stand where
// their tasks are, a camera move asks the core for the new region, a click
// on a pin opens its task in the inspector, and with the tile server gone
// the offline layer still draws land and sea; the location section in the
// task editor names a task's place, takes the current location and a place
// chosen in the picker. Under Xvfb it saves pictures of the map, the section
// and the picker into build/screenshots/.
#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/fake_location.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "kit/testing/window_harness.h"
#include "location_section_controller.h"
#include "map_screen_controller.h"
#include "map_view.h"
#include "place_search.h"
#include "testing/stand_in_server.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using ::testing::IsEmpty;
using testing::StandInServer;
using testing::WindowHarness;
using testing::spinUntil;

class MapRealTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::activateAccessibility();
    dir = new QTemporaryDir;
    env = new AppEnvironment(std::make_shared<CoreLink>(),
                             AppEnvironment::Options{dir->filePath("data"), dir->filePath("cache"),
                                                     QStringLiteral("http://127.0.0.1:9/api/v1"), true});
    // A location whose fix the test sets; places named offline.
    auto fake = std::make_unique<testing::FakeLocation>();
    fake->clock = QDateTime::currentDateTimeUtc();
    location = fake.get();
    location->setReverseGeocoder([](double lat, double lon, QObject* ctx, LocationProvider::PlaceNameDone done) {
      static PlaceSearch* const offline = new PlaceSearch(QString(), QCoreApplication::instance());
      offline->reverse({lat, lon}, ctx, std::move(done));
    });
    env->setLocationProvider(std::move(fake));
    env->start();
  }
  // The core's threads stay; the environment and its folder stay with them.
  static void TearDownTestSuite() {}
  void SetUp() override {
    ASSERT_TRUE(dir->isValid());
    ASSERT_TRUE(spinUntil([&] { return core()->isReady(); }, 30000)) << core()->problemText().toStdString();
  }
  Core* core() { return env->core(); }

  void setContext(const QString& context) {
    CoreSettings s = core()->state().settings;
    s.context = context;
    bool done = false;
    core()->updateSettings(s, [&] { done = true; });
    EXPECT_TRUE(spinUntil([&] { return done && core()->state().settings.context == context; }, 10000));
  }

  QString addTaskAt(const char* name, double latitude, double longitude, const QString& context = "General") {
    if (!core()->state().settings.attachLocation) {
      CoreSettings s = core()->state().settings;
      s.attachLocation = true;
      bool done = false;
      core()->updateSettings(s, [&] { done = true; });
      EXPECT_TRUE(spinUntil([&] { return done; }, 10000));
    }
    TaskFields f;
    f.latitude = latitude;
    f.longitude = longitude;
    std::optional<Expected<TaskAndAction>> r;
    core()->addTask(name, Placement{context, "Inbox", "Inbox", std::nullopt}, f, nullptr,
                    [&](Expected<TaskAndAction> a) { r = a; });
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }, 10000));
    EXPECT_TRUE(r && r->ok());
    return r && r->ok() ? r->value().task.id : QString();
  }

  // The main window on the map screen, the inspector closed.
  struct MapWindow {
    MapView* map = nullptr;
    MapScreenController* screen = nullptr;
  };
  static MapWindow openMap(WindowHarness& h) {
    h.model()->setShowInspector(false);
    h.model()->selectSidebar(QStringLiteral("map"));
    if (!spinUntil([&] { return h.item("map.screen") != nullptr; })) return {};
    return {qobject_cast<MapView*>(h.item("map.screen")),
            h.item("mapScreen")->property("controller").value<MapScreenController*>()};
  }

  TaskItem fetch(const QString& id) {
    std::optional<QList<TaskItem>> got;
    core()->fetchTasks({id}, nullptr, [&](QList<TaskItem> t) { got = t; });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }, 10000));
    return got && got->size() == 1 ? got->first() : TaskItem{};
  }

  static QTemporaryDir* dir;
  static AppEnvironment* env;
  static testing::FakeLocation* location;
};

QTemporaryDir* MapRealTest::dir = nullptr;
AppEnvironment* MapRealTest::env = nullptr;
testing::FakeLocation* MapRealTest::location = nullptr;

TEST_F(MapRealTest, PinsFollowTheCameraAndOpenTheirTask) {
  const QString berlin = addTaskAt("Berlin office", 52.52, 13.405);
  const QString paris = addTaskAt("Paris trip", 48.8566, 2.3522);
  const QString tokyo = addTaskAt("Tokyo fair", 35.68, 139.69);
  ASSERT_FALSE(berlin.isEmpty());

  StandInServer tiles(StandInServer::tiles(QColor(200, 30, 200)));
  WindowHarness h(env, 1280, 800);
  ASSERT_TRUE(h.ok());
  const MapWindow opened = openMap(h);
  MapView* map = opened.map;
  MapScreenController* screen = opened.screen;
  ASSERT_NE(map, nullptr);
  ASSERT_NE(screen, nullptr);
  map->setTileUrlTemplate(tiles.base() + "/{z}/{x}/{y}.png");

  // The first framing holds all three; its region is what the core was
  // asked for last.
  ASSERT_TRUE(spinUntil([&] { return screen->loadKey() && screen->loadKey()->region && screen->count() == 3; }, 10000));
  const geo::Region framed = *screen->loadKey()->region;
  EXPECT_LE(framed.center.longitude - framed.longitudeSpan / 2, 2.3522);
  EXPECT_GE(framed.center.longitude + framed.longitudeSpan / 2, 139.69);

  // Each pin's tip stands on its task's coordinate.
  auto pinsShown = [&] {
    QMap<QString, QPointF> tips;
    for (QQuickItem* pin : h.items("map.pin")) {
      if (!pin->isVisible()) continue;
      tips.insert(pin->property("title").toString(), pin->position() + QPointF(pin->width() / 2, pin->height()));
    }
    return tips;
  };
  ASSERT_TRUE(h.waitForFrame());
  const QMap<QString, QPointF> tips = pinsShown();
  ASSERT_EQ(tips.size(), 3);
  const struct { const char* name; double lat, lon; } places[] = {
      {"Berlin office", 52.52, 13.405}, {"Paris trip", 48.8566, 2.3522}, {"Tokyo fair", 35.68, 139.69}};
  for (const auto& p : places) {
    const QPointF want = map->coordinateToPoint(p.lat, p.lon);
    EXPECT_NEAR(tips.value(p.name).x(), want.x(), 0.5) << p.name;
    EXPECT_NEAR(tips.value(p.name).y(), want.y(), 0.5) << p.name;
    EXPECT_TRUE(map->boundingRect().contains(want)) << p.name;
  }
  // The tile server's tiles are drawn, asked for under the app's name.
  ASSERT_TRUE(spinUntil([&] { h.waitForFrame(); return map->tilesComplete() && map->serverTilesShown() > 0; }, 10000));
  ASSERT_FALSE(tiles.requests().isEmpty());
  EXPECT_TRUE(tiles.requests().front().userAgent.startsWith("nimbrel/"));

  // The camera comes to rest over Europe: the core is asked for that
  // region, and Tokyo leaves the map.
  map->showRegion(51, 8, 10, 16);
  ASSERT_TRUE(spinUntil([&] { return screen->count() == 2; }, 10000));
  const geo::Region europe = *screen->loadKey()->region;
  EXPECT_NEAR(europe.center.longitude, 8, 1e-6);
  EXPECT_GE(europe.latitudeSpan, 10 - 1e-6);
  // A drag to the east moves the region with it.
  map->panBy(-map->width() / 2, 0);
  map->endMove();
  ASSERT_TRUE(spinUntil([&] { return screen->loadKey()->region->center.longitude > europe.center.longitude + 1; }));

  // A click on a pin selects its task and opens it in the inspector.
  map->showRegion(51, 8, 10, 16);
  ASSERT_TRUE(spinUntil([&] { return screen->count() == 2; }, 10000));
  ASSERT_TRUE(h.waitForFrame());
  QPointer<QQuickItem> berlinPin;
  for (QQuickItem* pin : h.items("map.pin")) {
    if (pin->property("title").toString() == "Berlin office") berlinPin = pin;
  }
  ASSERT_TRUE(berlinPin);
  // The pointer resting on a pin names it for the tool tip; a click on the
  // bare map changes no selection.
  // The pointer is moved again while waiting: a pin placed anew after a
  // late frame is hovered only by a move that comes after it.
  QPointF overBerlin;
  ASSERT_TRUE(spinUntil(
      [&] {
        overBerlin = berlinPin->mapToScene(QPointF(15, 15));
        QTest::mouseMove(h.window(), overBerlin.toPoint());
        return map->hoveredMarker() == berlinPin.data();
      },
      20000));
  EXPECT_EQ(map->hoveredMarker()->label(), "Berlin office");
  QTest::mouseMove(h.window(), (overBerlin + QPointF(80, 80)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return map->hoveredMarker() == nullptr; }));
  QTest::mouseClick(h.window(), Qt::LeftButton, {}, (overBerlin + QPointF(80, 80)).toPoint());
  EXPECT_TRUE(h.model()->selectionList().isEmpty());
  EXPECT_FALSE(h.model()->showInspector());
  h.click(berlinPin);
  EXPECT_EQ(h.model()->selectionList(), QStringList{berlin});
  EXPECT_TRUE(h.model()->showInspector());
  ASSERT_TRUE(spinUntil([&] { return h.item("inspectorColumn") && h.item("inspectorColumn")->isVisible(); }));
  EXPECT_TRUE(berlinPin->property("selected").toBool());
  // The map draws the pin where its marker stands, orange now.
  ASSERT_TRUE(h.waitForFrame());
  ASSERT_TRUE(h.waitForFrame());
  {
    const QImage shot = h.window()->grabWindow();
    const QPointF p = berlinPin->mapToScene(QPointF(5, 15)) * shot.devicePixelRatio();
    EXPECT_EQ(QColor(shot.pixel(qRound(p.x()), qRound(p.y()))), QColor(0xff, 0x95, 0x00));
  }

  const testing::AccessibleTree tree = testing::AccessibleTree::of(h.window());
  EXPECT_THAT(tree.unnamedInteractive(), IsEmpty()) << tree.dump().toStdString();

  // The user's location: a dot where it is; the location button centres
  // the camera on it (the framing had taken the camera to the pins).
  EXPECT_FALSE(h.item("map.userLocation")->isVisible());
  EXPECT_FALSE(h.item("map.userLocationButton")->isEnabled());
  location->fix = LocationFix{48.2082, 16.3738, 190};
  location->ageSeconds = 60;
  emit location->lastLocationChanged();
  QQuickItem* dot = h.item("map.userLocation");
  ASSERT_TRUE(spinUntil([&] { return dot->isVisible(); }));
  ASSERT_TRUE(h.waitForFrame());
  const QPointF vienna = map->coordinateToPoint(48.2082, 16.3738);
  EXPECT_NEAR(dot->x() + dot->width() / 2, vienna.x(), 0.5);
  EXPECT_NEAR(dot->y() + dot->height() / 2, vienna.y(), 0.5);
  ASSERT_TRUE(h.item("map.userLocationButton")->isEnabled());
  h.click(h.item("map.userLocationButton"));
  ASSERT_TRUE(spinUntil([&] { return std::abs(map->centerLongitude() - 16.3738) < 1e-6; }));
  EXPECT_NEAR(map->centerLatitude(), 48.2082, 1e-6);
  EXPECT_TRUE(h.item("map.scale")->isVisible());
  EXPECT_FALSE(map->scaleText().isEmpty());

  // The tile server goes away: the offline layer still shows land and sea.
  h.model()->setShowInspector(false);
  tiles.stop();
  map->setTileUrlTemplate(QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png"));
  map->showRegion(53, 12, 10, 24);
  ASSERT_TRUE(spinUntil([&] { h.waitForFrame(); return map->tilesComplete() && map->serverTilesShown() == 0; }, 15000));
  h.waitForFrame();
  const QImage shot = h.window()->grabWindow();
  auto pixel = [&](double lat, double lon) {
    const QPointF p = map->mapToScene(map->coordinateToPoint(lat, lon));
    return QColor(shot.pixel(qRound(p.x() * shot.devicePixelRatio()), qRound(p.y() * shot.devicePixelRatio())));
  };
  EXPECT_EQ(pixel(52.0, 19.0), QColor(0xf2, 0xef, 0xe9)) << "Poland";
  EXPECT_EQ(pixel(55.0, 4.0), QColor(0xaa, 0xd3, 0xdf)) << "the North Sea";
  EXPECT_TRUE(h.screenshot(QStringLiteral("map-pins")));
  location->fix.reset();
  emit location->lastLocationChanged();
  EXPECT_FALSE(dot->isVisible());
}

TEST_F(MapRealTest, OnePinOfflineIsFramedWhereTheOfflineLayerStillShowsLandAndCoast) {
  // The only task of its context, on the coast at Bergen.
  const QString bergen = addTaskAt("Fish market", 60.3945, 5.3244, QStringLiteral("Solo"));
  ASSERT_FALSE(bergen.isEmpty());
  setContext(QStringLiteral("Solo"));
  WindowHarness h(env, 1280, 800);
  ASSERT_TRUE(h.ok());
  const MapWindow opened = openMap(h);
  MapView* map = opened.map;
  MapScreenController* screen = opened.screen;
  ASSERT_NE(map, nullptr);
  ASSERT_NE(screen, nullptr);
  // The tile server cannot be reached.
  map->setTileUrlTemplate(QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png"));

  // The framing of one pin stops at the offline layer's zoom, on the pin,
  // and the map says it is offline.
  ASSERT_TRUE(spinUntil([&] { return screen->didFrame() && map->isOffline() && screen->count() == 1 &&
                                     std::abs(map->centerLatitude() - 60.3945) < 1e-3; }, 15000));
  EXPECT_DOUBLE_EQ(map->zoom(), MapView::kOfflineFramingZoom);
  EXPECT_NEAR(map->centerLongitude(), 5.3244, 1e-3);
  QQuickItem* notice = h.item("map.offline");
  ASSERT_TRUE(spinUntil([&] { return notice->isVisible(); }));
  EXPECT_EQ(notice->property("text").toString(), map->offlineText());
  EXPECT_FALSE(map->offlineText().isEmpty());
  // What shows is land and sea with their coast, not one blank field.
  ASSERT_TRUE(spinUntil([&] { h.waitForFrame(); return map->tilesComplete(); }, 15000));
  h.waitForFrame();
  {
    const QImage shot = h.window()->grabWindow();
    const QRectF box = map->mapRectToScene(map->boundingRect());
    int land = 0, sea = 0, other = 0;
    for (int y = int(box.top()) + 80; y < int(box.bottom()) - 40; y += 4) {
      for (int x = int(box.left()) + 4; x < int(box.right()) - 4; x += 4) {
        const QColor c = shot.pixelColor(QPointF(x, y).toPoint() * shot.devicePixelRatio());
        if (c == QColor(0xf2, 0xef, 0xe9)) ++land;
        else if (c == QColor(0xaa, 0xd3, 0xdf)) ++sea;
        else ++other;
      }
    }
    EXPECT_GT(land, (land + sea + other) / 10) << land << " " << sea << " " << other;
    EXPECT_GT(sea, (land + sea + other) / 10) << land << " " << sea << " " << other;
  }
  EXPECT_TRUE(h.screenshot(QStringLiteral("map-offline-one-pin")));

  // The tile server comes back before the camera was moved: the framing
  // goes on to the pin's own region, and the notice goes.
  StandInServer tiles(StandInServer::tiles(QColor(200, 30, 200)));
  map->setTileUrlTemplate(tiles.base() + "/{z}/{x}/{y}.png");
  ASSERT_TRUE(spinUntil([&] { h.waitForFrame(); return !map->isOffline() && map->zoom() > 10; }, 15000));
  EXPECT_NEAR(map->centerLatitude(), 60.3945, 1e-3);
  EXPECT_FALSE(notice->isVisible());

  // Offline again, now that the user has moved the camera: it stays put.
  map->panBy(10, 0);
  map->endMove();
  const double zoom = map->zoom();
  tiles.stop();
  map->setTileUrlTemplate(QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png"));
  ASSERT_TRUE(spinUntil([&] { h.waitForFrame(); return map->isOffline(); }, 15000));
  h.waitForFrame();
  EXPECT_EQ(map->zoom(), zoom);
  setContext(QString());
}

TEST_F(MapRealTest, TheOfflineLayerOverTheArcticAndTheAntimeridian) {
  WindowHarness h(env, 1280, 800);
  ASSERT_TRUE(h.ok());
  const MapWindow opened = openMap(h);
  MapView* map = opened.map;
  MapScreenController* screen = opened.screen;
  ASSERT_NE(map, nullptr);
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(spinUntil([&] { return screen->didFrame(); }, 10000));
  map->setTileUrlTemplate(QString());
  const struct View {
    const char* name;
    double latitude, longitude, latitudeSpan, longitudeSpan;
    struct Point {
      const char* place;
      double latitude, longitude;
      bool land;
    } points[6];
  } views[] = {
      {"map-offline-arctic", 71, 30, 20, 70,
       {{"Finnmark", 69.0, 23.0, true}, {"Nenets", 67.0, 53.0, true}, {"Svalbard", 78.5, 17.0, true},
        {"the Norwegian Sea", 68.0, 3.0, false}, {"the Barents Sea", 74.0, 40.0, false}, {"the White Sea", 65.5, 38.0, false}}},
      {"map-offline-antimeridian", 20, 180, 100, 80,
       {{"Chukotka", 65.0, 172.0, true}, {"Chukotka east of 180°", 65.0, -175.0, true}, {"Viti Levu", -17.8, 178.0, true},
        {"the Bering Sea", 58.0, -178.0, false}, {"the Pacific at 16.5°S", -16.5, -160.0, false},
        {"the Pacific west of Fiji", -16.5, 170.0, false}}},
  };
  for (const View& v : views) {
    map->showRegion(v.latitude, v.longitude, v.latitudeSpan, v.longitudeSpan);
    ASSERT_TRUE(spinUntil([&] { h.waitForFrame(); return map->tilesComplete(); }, 15000)) << v.name;
    h.waitForFrame();
    const QImage shot = h.window()->grabWindow();
    for (const View::Point& p : v.points) {
      const QPointF at = map->mapToScene(map->coordinateToPoint(p.latitude, p.longitude)) * shot.devicePixelRatio();
      QQuickItem* header = h.item("map.header");
      ASSERT_TRUE(map->mapRectToScene(map->boundingRect())
                      .adjusted(0, header->mapRectToScene(header->boundingRect()).bottom(), 0, -20)
                      .contains(at / shot.devicePixelRatio()))
          << v.name << ": " << p.place << " is not in view";
      // (Tiles between two zooms are scaled smoothly: a shade either way.)
      const QColor got = shot.pixelColor(at.toPoint());
      const QColor want = p.land ? QColor(0xf2, 0xef, 0xe9) : QColor(0xaa, 0xd3, 0xdf);
      EXPECT_LE(std::max({std::abs(got.red() - want.red()), std::abs(got.green() - want.green()),
                          std::abs(got.blue() - want.blue())}), 4)
          << v.name << ": " << p.place << " is " << got.name().toStdString();
    }
    EXPECT_TRUE(h.screenshot(QString::fromLatin1(v.name)));
  }
}

// A map with nothing on it says so on a card of its own: the land, the sea
// and the coast lines of the offline layer do not run through the words.
TEST_F(MapRealTest, NothingOnTheMapSaysSoOnACard) {
  setContext(QStringLiteral("Nowhere"));
  WindowHarness h(env, 1280, 800);
  ASSERT_TRUE(h.ok());
  const MapWindow opened = openMap(h);
  ASSERT_NE(opened.map, nullptr);
  opened.map->setTileUrlTemplate(QString());
  ASSERT_TRUE(spinUntil([&] { return opened.screen->showsEmpty(); }, 10000));
  QQuickItem* card = h.item("map.emptyBacking");
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(spinUntil([&] { h.waitForFrame(); return card->isVisible() && opened.map->tilesComplete(); }, 15000));
  h.waitForFrame();
  // The title and the description lie on the card.
  const QRectF onCard = card->mapRectToScene(card->boundingRect());
  for (const char* name : {"emptyTitle", "emptyDescription"}) {
    QQuickItem* text = WindowHarness::itemIn(card, name);
    ASSERT_NE(text, nullptr) << name;
    EXPECT_TRUE(text->isVisible()) << name;
    EXPECT_TRUE(onCard.contains(text->mapRectToScene(text->boundingRect()))) << name;
  }
  // The card's margin beside the words is one even, light colour: nothing
  // of the map shows through it.
  const QImage shot = h.window()->grabWindow();
  const qreal scale = shot.devicePixelRatio();
  QColor lightest(Qt::white), darkest(Qt::white);
  int least = 255, most = 0;
  for (int y = int(onCard.top()) + 14; y < int(onCard.bottom()) - 14; ++y) {
    for (int x = int(onCard.left()) + 3; x < int(onCard.left()) + 14; ++x) {
      const int l = shot.pixelColor(QPoint(x, y) * scale).lightness();
      least = std::min(least, l);
      most = std::max(most, l);
    }
  }
  EXPECT_GE(least, 240);
  EXPECT_LE(most - least, 4);
  EXPECT_TRUE(h.screenshot(QStringLiteral("map-empty")));
  setContext(QString());
}

TEST_F(MapRealTest, TheLocationSectionAndThePickerInTheEditor) {
  const QString lunch = addTaskAt("Lunch", 52.52, 13.405);
  const QString errand = addTaskAt("Errand", 0, 0);
  const QString call = addTaskAt("Call", 0, 0);
  location->fix = LocationFix{48.2082, 16.3738, 190};
  location->ageSeconds = 60;

  WindowHarness h(env, 1280, 800);
  ASSERT_TRUE(h.ok());
  h.model()->selectSidebar(QStringLiteral("all"));
  h.model()->setSelection({lunch});
  h.model()->setShowInspector(true);
  auto section = [&]() -> LocationSectionController* {
    QQuickItem* s = h.item("locationSection");
    return s ? s->property("controller").value<LocationSectionController*>() : nullptr;
  };
  // The task's coordinates, named by the offline gazetteer.
  ASSERT_TRUE(spinUntil([&] { return section() && section()->placeText() == "Berlin, Germany"; }, 10000))
      << (section() ? section()->placeText().toStdString() : "no section");
  ASSERT_TRUE(h.item("location.map")->isVisible());
  EXPECT_FALSE(h.item("location.emptyRow")->isVisible());
  {
    // The actions side by side, "Remove" at the far end, in the card.
    ASSERT_TRUE(h.waitForFrame());
    auto box = [&](const char* name) {
      QQuickItem* i = h.item(name);
      return i->mapRectToScene(i->boundingRect());
    };
    EXPECT_LE(box("location.change").right(), box("location.openInMaps").left());
    EXPECT_LE(box("location.openInMaps").right(), box("location.remove").left());
    EXPECT_TRUE(box("location.card").contains(box("location.change").united(box("location.remove"))));
    EXPECT_TRUE(box("location.card").contains(box("location.map")));
  }
  ASSERT_TRUE(h.waitForFrame());
  EXPECT_TRUE(h.screenshot(QStringLiteral("location-section")));
  {
    // The small map's corners are rounded: its very corner shows what lies
    // beside the map, the middle of its left edge shows the map.
    QQuickItem* small = h.item("location.map");
    const QImage shot = h.window()->grabWindow();
    auto pixel = [&](double x, double y) {
      const QPointF p = small->mapToScene(QPointF(x, y)) * shot.devicePixelRatio();
      return QColor(shot.pixel(qRound(p.x()), qRound(p.y())));
    };
    const QColor beside = pixel(-3, 1);
    EXPECT_EQ(pixel(0.5, 0.5), beside);
    EXPECT_NE(pixel(1, small->height() / 2), beside);
  }

  // "Change…": a search with several results, one chosen, "Set Location".
  h.click(testing::scrollIntoView(h.item("location.change")));
  QObject* picker = h.item("locationSection")->property("picker").value<QObject*>();
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(spinUntil([&] { return picker->property("opened").toBool() && h.item("picker.search")->hasActiveFocus(); }));
  EXPECT_TRUE(h.item("picker.pin")->isVisible());  // on the task's place
  EXPECT_TRUE(h.item("picker.setLocation")->isEnabled());
  testing::typeText(h.window(), QStringLiteral("San"));
  QTest::keyClick(h.window(), Qt::Key_Return);  // Return in the field searches
  ASSERT_TRUE(spinUntil([&] { return h.items("picker.result").size() > 1; }));
  ASSERT_TRUE(h.waitForFrame());
  const testing::AccessibleTree tree = testing::AccessibleTree::of(h.window());
  EXPECT_THAT(tree.unnamedInteractive(), IsEmpty()) << tree.dump().toStdString();
  EXPECT_TRUE(h.screenshot(QStringLiteral("location-picker")));
  QQuickItem* first = h.items("picker.result").front();
  const QString chosen = first->property("modelData").toMap().value("name").toString();
  h.click(first);
  ASSERT_TRUE(spinUntil([&] { return h.items("picker.result").isEmpty(); }));
  h.click(h.item("picker.setLocation"));
  ASSERT_TRUE(spinUntil([&] { return !picker->property("visible").toBool(); }));
  ASSERT_TRUE(spinUntil([&] { return fetch(lunch).location == chosen; }, 10000)) << chosen.toStdString();
  EXPECT_NE(fetch(lunch).latitude, 52.52);
  EXPECT_EQ(fetch(lunch).altitude, 0);

  // "Use Current Location" on a task without a place.
  h.model()->setSelection({errand});
  ASSERT_TRUE(spinUntil([&] { return section() && section()->editor() && !section()->hasCoordinates() &&
                                     h.item("location.useCurrent") && h.item("location.useCurrent")->isVisible(); },
                        10000));
  // "Choose on Map…" opens the picker on the user's location, marked.
  // Both of the row's buttons show, side by side inside the section's
  // card.
  QQuickItem* choose = testing::scrollIntoView(h.item("location.choose"));
  QQuickItem* useCurrent = h.item("location.useCurrent");
  ASSERT_TRUE(h.waitForFrame());
  const QRectF chooseBox = choose->mapRectToScene(choose->boundingRect());
  const QRectF useBox = useCurrent->mapRectToScene(useCurrent->boundingRect());
  EXPECT_LE(chooseBox.right(), useBox.left());
  QQuickItem* card = h.item("location.card");
  EXPECT_TRUE(card->mapRectToScene(card->boundingRect()).contains(chooseBox.united(useBox)));
  EXPECT_TRUE(h.screenshot(QStringLiteral("location-section-empty")));
  h.click(choose);
  picker = h.item("locationSection")->property("picker").value<QObject*>();
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(spinUntil([&] { return picker->property("opened").toBool(); }));
  auto* pickerMap = qobject_cast<MapView*>(h.item("picker.map"));
  ASSERT_NE(pickerMap, nullptr);
  ASSERT_TRUE(spinUntil([&] { return std::abs(pickerMap->centerLatitude() - 48.2082) < 1e-6; }));
  EXPECT_NEAR(pickerMap->centerLongitude(), 16.3738, 1e-6);
  EXPECT_TRUE(h.item("picker.userLocation")->isVisible());
  EXPECT_FALSE(h.item("picker.pin")->isVisible());
  EXPECT_FALSE(h.item("picker.setLocation")->isEnabled());
  h.click(h.item("picker.cancel"));
  ASSERT_TRUE(spinUntil([&] { return !picker->property("visible").toBool(); }));
  h.click(testing::scrollIntoView(h.item("location.useCurrent")));
  ASSERT_TRUE(spinUntil([&] { return fetch(errand).latitude == 48.2082; }, 10000));
  EXPECT_EQ(fetch(errand).longitude, 16.3738);
  EXPECT_EQ(fetch(errand).altitude, 190);

  // A fix an hour old is not offered.
  location->ageSeconds = 3600;
  h.model()->setSelection({call});
  ASSERT_TRUE(spinUntil([&] { return h.item("location.emptyRow") && h.item("location.emptyRow")->isVisible() &&
                                     section()->taskName() == "Call"; }, 10000));
  EXPECT_FALSE(h.item("location.useCurrent")->isVisible());
}

}  // namespace
}  // namespace nimbrel::ui
