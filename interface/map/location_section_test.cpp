// The location section and the place picker against a stand-in editor and
// a fake location: the place text, the current location and its age, each
// action's writes and single commit, the picker's choices, and the
// dropping of late place names and overtaken searches.
#include "location_section_controller.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kit/testing/fifos.h"
#include "kit/testing/long_texts.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "location_picker_controller.h"
#include "map_pins.h"
#include "url_handlers.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinUntil;

// The task editor as the section sees it: the draft's place and commit().
class StandInEditor : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name MEMBER name NOTIFY draftChanged)
  Q_PROPERTY(QString location READ location WRITE setLocation NOTIFY draftChanged)
  Q_PROPERTY(double latitude READ latitude WRITE setLatitude NOTIFY draftChanged)
  Q_PROPERTY(double longitude READ longitude WRITE setLongitude NOTIFY draftChanged)
  Q_PROPERTY(double altitude READ altitude WRITE setAltitude NOTIFY draftChanged)

 public:
  QString name = QStringLiteral("Dentist");
  QString location_;
  double latitude_ = 0, longitude_ = 0, altitude_ = 0;
  int commits = 0;

  QString location() const { return location_; }
  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  double altitude() const { return altitude_; }
  void setLocation(const QString& v) { location_ = v; emit draftChanged(); }
  void setLatitude(double v) { latitude_ = v; emit draftChanged(); }
  void setLongitude(double v) { longitude_ = v; emit draftChanged(); }
  void setAltitude(double v) { altitude_ = v; emit draftChanged(); }
  Q_INVOKABLE void commit() { ++commits; }

 signals:
  void draftChanged();
};

// A place search whose answers the test gives, in any order.
class HeldSearch : public PlaceSearch {
 public:
  HeldSearch() : PlaceSearch(QString()) {}
  QList<std::function<void(QList<PlaceResult>)>> pending;
  void search(const QString&, QObject*, std::function<void(QList<PlaceResult>)> done) override {
    pending.append(std::move(done));
  }
};

struct Section {
  ScriptedCore sc;
  StandInEditor editor;
  LocationSectionController section;
  // The place names asked for, to be answered by the test.
  QList<std::pair<QString, LocationProvider::PlaceNameDone>> lookups;
  Section() {
    sc.location->setReverseGeocoder([this](double lat, double lon, QObject*, LocationProvider::PlaceNameDone done) {
      lookups.append({LocationProvider::placeKey(lat, lon), std::move(done)});
    });
    section.setEnv(sc.env.get());
    section.setEditor(&editor);
  }
};

TEST(LocationSectionTest, PlaceTextAndCoordinates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double lat, lon;
    bool has;
  } coords[] = {{0, 0, false},  {0, 13.4, true}, {52.5, 0, true},
                 {nan, 0, true}, {0, nan, true},   {-0.0, 0, false}};
  for (const auto& c : coords) {
    EXPECT_EQ(LocationSectionController::hasCoordinates(c.lat, c.lon), c.has) << c.lat << "," << c.lon;
  }
  EXPECT_FALSE(LocationSectionController::hasCoordinates(0, 0));
  EXPECT_FALSE(LocationSectionController::hasCoordinates(-0.0, 0));
  EXPECT_TRUE(LocationSectionController::hasCoordinates(nan, 0));
  EXPECT_TRUE(LocationSectionController::hasCoordinates(0, 13.4));
  const struct {
    QString location;
    std::optional<QString> address;
    QString text;
  } texts[] = {
      {"Home", QStringLiteral("Berlin, Germany"), "Home"},
      {"", QStringLiteral("Berlin, Germany"), "Berlin, Germany"},
      {"", QString(""), ""},  // an empty name found is still the name
      {"", std::nullopt, "52.52000, 13.40500"},
      {"<b>x</b>", std::nullopt, "<b>x</b>"},
  };
  for (const auto& t : texts) EXPECT_EQ(LocationSectionController::placeText(t.location, t.address, 52.52, 13.405), t.text);
  EXPECT_EQ(LocationSectionController::geoUrl(52.52, 13.405, "Home").toString(),
            "geo:52.520000,13.405000?q=52.520000,13.405000(Home)");
  EXPECT_EQ(LocationSectionController::webMapUrl(52.52, 13.405).toString(),
            "https://www.openstreetmap.org/?mlat=52.520000&mlon=13.405000#map=15/52.520000/13.405000");
}

TEST(LocationSectionTest, CurrentLocationOnlyWhileUnderAnHourOld) {
  Section s;
  s.editor.location_ = QStringLiteral("Practice");
  EXPECT_FALSE(s.section.canUseCurrentLocation());  // no fix yet
  s.sc.location->fix = LocationFix{52.52, 13.405, 34};
  s.sc.location->ageSeconds = 3600;
  EXPECT_FALSE(s.section.canUseCurrentLocation());
  s.section.useCurrentLocation();
  EXPECT_EQ(s.editor.commits, 0);
  EXPECT_FALSE(s.section.hasCoordinates());

  s.sc.location->ageSeconds = 3599;
  EXPECT_TRUE(s.section.canUseCurrentLocation());
  s.section.useCurrentLocation();
  EXPECT_EQ(s.editor.commits, 1);
  EXPECT_EQ(s.editor.latitude_, 52.52);
  EXPECT_EQ(s.editor.longitude_, 13.405);
  EXPECT_EQ(s.editor.altitude_, 34);
  // The place text stays, shown as it is, with no lookup.
  QCoreApplication::processEvents();
  EXPECT_EQ(s.section.placeText(), "Practice");
  EXPECT_TRUE(s.lookups.isEmpty());
}

TEST(LocationSectionTest, RemoveAndPickedPlacesCommitOnce) {
  Section s;
  s.editor.location_ = QStringLiteral("Old place");
  s.editor.latitude_ = 48.1;
  s.editor.longitude_ = 11.5;
  s.editor.altitude_ = 520;
  s.section.setEditor(nullptr);
  s.section.setEditor(&s.editor);

  // Confirmed where the picker opened it: name and altitude stay.
  s.section.applyPickedLocation(48.1, 11.5, QVariant());
  EXPECT_EQ(s.editor.commits, 1);
  EXPECT_EQ(s.editor.location_, "Old place");
  EXPECT_EQ(s.editor.altitude_, 520);
  // A search result: its name, the altitude unknown.
  s.section.applyPickedLocation(52.52, 13.405, QStringLiteral("Berlin"));
  EXPECT_EQ(s.editor.commits, 2);
  EXPECT_EQ(s.editor.location_, "Berlin");
  EXPECT_EQ(s.editor.latitude_, 52.52);
  EXPECT_EQ(s.editor.altitude_, 0);
  // A pin placed by a click: no name.
  s.section.applyPickedLocation(52.5, 13.3, QVariant());
  EXPECT_EQ(s.editor.commits, 3);
  EXPECT_EQ(s.editor.location_, "");
  EXPECT_EQ(s.editor.longitude_, 13.3);

  s.section.removeLocation();
  EXPECT_EQ(s.editor.commits, 4);
  EXPECT_EQ(s.editor.latitude_, 0);
  EXPECT_EQ(s.editor.longitude_, 0);
  EXPECT_EQ(s.editor.altitude_, 0);
  EXPECT_EQ(s.editor.location_, "");
  EXPECT_FALSE(s.section.hasCoordinates());
}

TEST(LocationSectionTest, ALateNameForOldCoordinatesIsDropped) {
  Section s;
  auto settle = [] { QCoreApplication::processEvents(); };
  s.editor.setLatitude(52.52);
  s.editor.setLongitude(13.405);
  settle();
  ASSERT_EQ(s.lookups.size(), 1);
  EXPECT_EQ(s.section.placeText(), "52.52000, 13.40500");  // until the name comes
  s.editor.setLatitude(35.68);
  s.editor.setLongitude(139.69);
  settle();
  ASSERT_EQ(s.lookups.size(), 2);
  const auto berlin = s.lookups.first(), tokyo = s.lookups.last();
  EXPECT_EQ(tokyo.first, "35.6800,139.6900");
  tokyo.second(QStringLiteral("Tokyo, Japan"));
  berlin.second(QStringLiteral("Berlin, Germany"));  // late: dropped
  EXPECT_EQ(s.section.placeText(), "Tokyo, Japan");

  // A place named once is named again at once from the cache.
  const qsizetype asked = s.lookups.size();
  s.editor.setLatitude(0);
  s.editor.setLongitude(0);
  settle();
  s.editor.setLatitude(35.68);
  s.editor.setLongitude(139.69);
  settle();
  EXPECT_EQ(s.section.placeText(), "Tokyo, Japan");
  EXPECT_EQ(s.lookups.size(), asked);
  // No name found: the coordinates stay.
  s.editor.setLatitude(-33.9);
  settle();
  s.lookups.last().second(std::nullopt);
  EXPECT_EQ(s.section.placeText(), "-33.90000, 139.69000");
}

// The desktop as a test wants it: with or without a map application.
struct FakeHandlers : UrlHandlers {
  QStringList schemes;
  QList<QUrl> opened;
  bool canOpen(const QString& scheme) const override { return schemes.contains(scheme); }
  bool open(const QUrl& url) override {
    opened << url;
    return true;
  }
};

TEST(LocationSectionTest, OpenInMapsUsesTheMapApplicationOrElseTheWebMap) {
  Section s;
  FakeHandlers desktop;
  s.section.setUrlHandlers(&desktop);
  s.editor.setLatitude(52.52);
  s.editor.setLongitude(13.405);
  // A map application takes "geo:" addresses: it opens the place, named
  // after the task, or its place text.
  desktop.schemes = QStringList{QStringLiteral("geo")};
  s.section.openInMaps();
  s.editor.setLocation(QStringLiteral("Office"));
  s.section.openInMaps();
  ASSERT_EQ(desktop.opened.size(), 2);
  EXPECT_EQ(desktop.opened[0].scheme(), "geo");
  EXPECT_EQ(desktop.opened[0].query(QUrl::FullyDecoded), "q=52.520000,13.405000(Dentist)");
  EXPECT_EQ(desktop.opened[1].query(QUrl::FullyDecoded), "q=52.520000,13.405000(Office)");
  // None does: the web map opens instead, and nothing else.
  desktop.schemes.clear();
  desktop.opened.clear();
  s.section.openInMaps();
  ASSERT_EQ(desktop.opened.size(), 1);
  EXPECT_EQ(desktop.opened[0], LocationSectionController::webMapUrl(52.52, 13.405));
  EXPECT_EQ(s.editor.commits, 0);
}

// The section's tool tip, its place text and the map application are handed
// the task's name and place as far as they are shown, and the map's pins
// their titles; the editor keeps them whole.
TEST(LocationSectionTest, LongNamesAndPlacesAreHandedAsFarAsShown) {
  for (const testing::LongText& c : testing::longTexts()) {
    SCOPED_TRACE(c.what);
    Section s;
    FakeHandlers desktop;
    desktop.schemes = QStringList{QStringLiteral("geo")};
    s.section.setUrlHandlers(&desktop);
    s.editor.name = c.text;
    s.editor.setLatitude(52.52);
    s.editor.setLongitude(13.405);
    EXPECT_TRUE(testing::isShownPartOf(s.section.taskName(), c.text));
    s.section.openInMaps();
    s.editor.setLocation(c.text);
    EXPECT_TRUE(testing::isShownPartOf(s.section.placeText(), c.text));
    s.section.openInMaps();
    ASSERT_EQ(desktop.opened.size(), 2);
    for (const QUrl& opened : desktop.opened) {
      const QString query = opened.query(QUrl::FullyDecoded);
      ASSERT_TRUE(query.startsWith("q=52.520000,13.405000(") && query.endsWith(u')')) << query.left(80).toStdString();
      EXPECT_TRUE(testing::isShownPartOf(query.mid(22).chopped(1), c.text));
    }
    EXPECT_EQ(s.editor.name, c.text);
    EXPECT_EQ(s.editor.location_, c.text);

    TaskItem t;
    t.id = "t";
    t.name = c.text;
    t.latitude = 52.52;
    const QList<MapPin> pins = makePins({t}, {});
    ASSERT_EQ(pins.size(), 1);
    EXPECT_TRUE(testing::isShownPartOf(pins[0].title, c.text));
  }
}

// The desktop's MIME applications files in folders of the test's own.
TEST(LocationSectionTest, TheDesktopKnowsWhetherAnApplicationTakesGeoAddresses) {
  const QString geo = QStringLiteral("x-scheme-handler/geo");
  const QByteArray maps = "[Desktop Entry]\nType=Application\nName=Maps\nExec=maps %u\nMimeType=x-scheme-handler/geo;\n";
  const QByteArray plain = "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %u\n";
  const struct Case {
    const char* what;
    // Under the test's folder: config/, data/ (the user's) or system/.
    QList<std::pair<QString, QByteArray>> files;
    bool handled;
  } cases[] = {
      {"nothing installed", {}, false},
      {"an application that declares the scheme", {{"system/applications/maps.desktop", maps}}, true},
      {"in a vendor folder", {{"data/applications/vendor/maps.desktop", maps}}, true},
      {"hidden by the user's copy",
       {{"system/applications/maps.desktop", maps}, {"data/applications/maps.desktop", "[Desktop Entry]\nHidden=true\n"}},
       false},
      {"whose program is missing",
       {{"system/applications/maps.desktop", maps + "TryExec=/nonexistent/maps-program\n"}}, false},
      {"a default that is not installed", {{"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/geo=gone.desktop;\n"}},
       false},
      {"a default installed application",
       {{"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/geo=vendor-viewer.desktop\n"},
        {"system/applications/vendor/viewer.desktop", plain}},
       true},
      {"an added association",
       {{"system/applications/mimeapps.list", "[Added Associations]\nx-scheme-handler/geo=viewer.desktop;\n"},
        {"system/applications/viewer.desktop", plain}},
       true},
      {"a declared one the user removed",
       {{"config/mimeapps.list", "[Removed Associations]\nx-scheme-handler/geo=maps.desktop;\n"},
        {"system/applications/maps.desktop", maps}},
       false},
      {"removed for this desktop only",
       {{"config/test-mimeapps.list", "[Removed Associations]\nx-scheme-handler/geo=maps.desktop;\n"},
        {"system/applications/maps.desktop", maps}},
       false},
      {"another scheme only",
       {{"system/applications/mail.desktop", "[Desktop Entry]\nType=Application\nMimeType=x-scheme-handler/mailto;\n"}},
       false},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    for (const auto& [path, text] : c.files) {
      const QString file = dir.filePath(path);
      QDir().mkpath(QFileInfo(file).path());
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(text);
    }
    const XdgUrlHandlers desktop({{dir.filePath("config")}, {dir.filePath("data"), dir.filePath("system")}, {"test"}});
    EXPECT_EQ(desktop.canOpen(QStringLiteral("geo")), c.handled) << c.what;
  }
  // A default comes first among several.
  QTemporaryDir dir;
  for (const auto& [path, text] : QList<std::pair<QString, QByteArray>>{
           {"system/applications/maps.desktop", maps},
           {"system/applications/atlas.desktop", maps},
           {"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/geo=missing.desktop;maps.desktop;\n"}}) {
    QDir().mkpath(QFileInfo(dir.filePath(path)).path());
    QFile f(dir.filePath(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  const XdgUrlHandlers desktop({{dir.filePath("config")}, {dir.filePath("system")}, {}});
  EXPECT_EQ(desktop.handlers(geo), (QStringList{"maps.desktop", "atlas.desktop"}));
  EXPECT_FALSE(desktop.canOpen(QStringLiteral("Geo; rm")));

  // An application entry and a mimeapps.list that are FIFOs (the entry
  // reached through a link, which a listing of files lets through): never
  // opened (the open would wait on the main thread for a writer), the
  // installed handler still found.
  testing::Fifos fifos;
  QTemporaryDir fifoDir;
  ASSERT_TRUE(QDir().mkpath(fifoDir.filePath("system/applications")) && QDir().mkpath(fifoDir.filePath("config")));
  {
    QFile f(fifoDir.filePath("system/applications/maps.desktop"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(maps);
  }
  ASSERT_TRUE(fifos.make(fifoDir.filePath("entry.fifo")));
  ASSERT_TRUE(QFile::link(fifoDir.filePath("entry.fifo"), fifoDir.filePath("system/applications/a.desktop")));
  ASSERT_TRUE(fifos.make(fifoDir.filePath("config/mimeapps.list")));
  const XdgUrlHandlers withFifos({{fifoDir.filePath("config")}, {fifoDir.filePath("system")}, {}});
  EXPECT_TRUE(withFifos.canOpen(QStringLiteral("geo")));
  EXPECT_FALSE(fifos.opened()) << "a FIFO was opened";
}

struct Picker {
  ScriptedCore sc;
  HeldSearch search;
  LocationPickerController picker;
  QSignalSpy selected{&picker, &LocationPickerController::selected};
  QSignalSpy shown{&picker, &LocationPickerController::showPlace};
  Picker() {
    picker.setEnv(sc.env.get());
    picker.setPlaceSearch(&search);
  }
};

const PlaceResult kBerlin{"Berlin", "Berlin, Germany", {52.52, 13.405}};
const PlaceResult kParis{"Paris", "Paris, France", {48.85, 2.35}};

TEST(LocationPickerTest, SearchesChooseAndHandOnTheName) {
  Picker p;
  p.picker.open(false, 0, 0);
  EXPECT_FALSE(p.picker.hasPin());
  p.picker.confirm();  // no pin: nothing to hand on
  EXPECT_TRUE(p.selected.isEmpty());

  // A lone result is taken at once.
  p.picker.setQuery(QStringLiteral("Berlin"));
  p.picker.search();
  ASSERT_EQ(p.search.pending.size(), 1);
  p.search.pending[0]({kBerlin});
  EXPECT_TRUE(p.picker.resultList().isEmpty());
  EXPECT_EQ(p.picker.pinTitle(), "Berlin");
  ASSERT_EQ(p.shown.size(), 1);
  EXPECT_EQ(p.shown[0][2].toDouble(), 1500);

  // Several: listed until one is chosen.
  p.picker.search();
  p.search.pending[1]({kParis, kBerlin});
  EXPECT_EQ(p.picker.results().size(), 2);
  p.picker.chooseResult(0);
  EXPECT_TRUE(p.picker.results().isEmpty());
  p.picker.confirm();
  ASSERT_EQ(p.selected.size(), 1);
  EXPECT_EQ(p.selected[0][0].toDouble(), 48.85);
  EXPECT_EQ(p.selected[0][2].toString(), "Paris");

  // A click moves the pin and drops the name.
  p.picker.placePin(10, 20);
  EXPECT_EQ(p.picker.pinTitle(), "Selected place");
  p.picker.confirm();
  ASSERT_EQ(p.selected.size(), 2);
  EXPECT_FALSE(p.selected[1][2].isValid());
  EXPECT_EQ(p.selected[1][1].toDouble(), 20);
}

TEST(LocationPickerTest, AnOvertakenSearchIsDropped) {
  Picker p;
  p.picker.open(false, 0, 0);
  p.picker.search();
  p.picker.search();
  ASSERT_EQ(p.search.pending.size(), 2);
  p.search.pending[1]({kParis, kBerlin});
  p.search.pending[0]({kBerlin});  // older: would have chosen Berlin
  EXPECT_EQ(p.picker.results().size(), 2);
  EXPECT_FALSE(p.picker.hasPin());
  // A search of a picker opened again is dropped too.
  p.picker.search();
  p.picker.open(false, 0, 0);
  p.search.pending[2]({kBerlin});
  EXPECT_FALSE(p.picker.hasPin());
}

TEST(LocationPickerTest, OpensOnTheTaskAndOffersARecentFix) {
  Picker p;
  p.picker.open(true, 48.1, 11.5);
  EXPECT_TRUE(p.picker.hasPin());
  EXPECT_EQ(p.picker.pinTitle(), "Selected place");
  ASSERT_EQ(p.shown.size(), 1);
  EXPECT_EQ(p.shown[0][2].toDouble(), 2000);
  p.picker.confirm();
  ASSERT_EQ(p.selected.size(), 1);
  EXPECT_EQ(p.selected[0][0].toDouble(), 48.1);
  EXPECT_FALSE(p.selected[0][2].isValid());

  EXPECT_FALSE(p.picker.canUseCurrentLocation());
  p.sc.location->fix = LocationFix{35.68, 139.69, 40};
  p.sc.location->ageSeconds = 3600;
  p.picker.useCurrentLocation();
  EXPECT_EQ(p.picker.pinLatitude(), 48.1);  // too old: nothing
  p.sc.location->ageSeconds = 10;
  EXPECT_TRUE(p.picker.canUseCurrentLocation());
  p.picker.useCurrentLocation();
  EXPECT_EQ(p.picker.pinLatitude(), 35.68);
  EXPECT_EQ(p.picker.pinTitle(), "Selected place");
}

TEST(LocationPickerTest, WithoutAPlaceTheCameraFollowsTheUsersLocation) {
  Picker p;
  // No fix yet: the map keeps its own framing and marks nothing.
  p.picker.open(false, 0, 0);
  EXPECT_TRUE(p.picker.following());
  EXPECT_TRUE(p.shown.isEmpty());
  EXPECT_FALSE(p.picker.property("hasUserLocation").toBool());
  // A fix arrives: the camera goes there, and the map marks it.
  p.sc.location->fix = LocationFix{48.2082, 16.3738, 190};
  p.sc.location->ageSeconds = 5;
  emit p.sc.location->lastLocationChanged();
  ASSERT_EQ(p.shown.size(), 1);
  EXPECT_EQ(p.shown[0][0].toDouble(), 48.2082);
  EXPECT_EQ(p.shown[0][1].toDouble(), 16.3738);
  EXPECT_TRUE(p.picker.property("hasUserLocation").toBool());
  EXPECT_EQ(p.picker.userLatitude(), 48.2082);
  // It follows each new one until the user moves the map.
  p.sc.location->fix = LocationFix{48.21, 16.37, 190};
  emit p.sc.location->lastLocationChanged();
  ASSERT_EQ(p.shown.size(), 2);
  p.picker.stopFollowing();
  emit p.sc.location->lastLocationChanged();
  EXPECT_EQ(p.shown.size(), 2);
  EXPECT_FALSE(p.picker.hasPin());  // following places no pin

  // Opened again with a fix already there: on it at once; a click on the
  // map sets the pin and the camera stays.
  p.picker.open(false, 0, 0);
  ASSERT_EQ(p.shown.size(), 3);
  EXPECT_EQ(p.shown[2][0].toDouble(), 48.21);
  p.picker.placePin(48.3, 16.4);
  emit p.sc.location->lastLocationChanged();
  EXPECT_EQ(p.shown.size(), 3);
  // For a task with a place the camera stays on it.
  p.picker.open(true, 40.0, -3.7);
  EXPECT_FALSE(p.picker.following());
  emit p.sc.location->lastLocationChanged();
  ASSERT_EQ(p.shown.size(), 4);
  EXPECT_EQ(p.shown[3][0].toDouble(), 40.0);
}

}  // namespace
}  // namespace nimbrel::ui

#include "location_section_test.moc"
