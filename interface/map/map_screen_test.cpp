// The map screen's controller against a scripted core: the pins of the
// replies, the first framing, the loads keyed on the region (split at the
// antimeridian), the toggles, the count, dropped stale replies and a pin's
// selection.
#include "map_screen_controller.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "kit/testing/fake_location.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinUntil;

QByteArray taskJSON(const QString& id, double lat, double lon) {
  // The first arg() fills both %1 markers with the id, the next two fill %2 and %3. An id must
  // hold no percent marker of its own, or a later arg() would write a coordinate into it.
  return QStringLiteral(R"({"id":"%1","name":"Task %1","latitude":%2,"longitude":%3})")
      .arg(id)
      .arg(lat)
      .arg(lon)
      .toUtf8();
}

// An empty list joins to nothing and gives "[]", which is the reply for no items.
QByteArray list(const QList<QByteArray>& items) { return "[" + items.join(',') + "]"; }

FileItem fileWith(const QString& id, const QString& metadata) {
  FileItem f;
  f.id = id;
  // The task's id differs from the file's, so a pin that mixed up the two would be noticed.
  f.taskID = QStringLiteral("task-of-") + id;
  f.name = id + QStringLiteral(".jpg");
  f.metadata = metadata;
  return f;
}

TEST(MapPinsTest, TasksThenFilesWithAPosition) {
  TaskItem t;
  t.id = QStringLiteral("a");
  t.name = QStringLiteral("Alpha");
  t.latitude = 48;
  t.longitude = 2;
  const QList<FileItem> files = {
      fileWith("p1", R"({"Latitude":52.5,"Longitude":13.4})"),
      fileWith("none", ""),
      fileWith("empty", "{}"),
      fileWith("zero", R"({"Latitude":0,"Longitude":0})"),
      fileWith("notjson", "a picture"),
      fileWith("equator", R"({"Latitude":0,"Longitude":30})"),
  };
  // Of the six files two become pins. No metadata, an empty object and text that is not JSON give
  // no position, and latitude 0 with longitude 0 counts as none. A single zero is a real position:
  // "equator" at 0, 30 stays. With the task that makes three, the task first.
  const QList<MapPin> pins = makePins({t}, files);
  ASSERT_EQ(pins.size(), 3);
  EXPECT_EQ(pins[0].id, "t-a");
  EXPECT_EQ(pins[0].taskID, "a");
  EXPECT_EQ(pins[0].title, "Alpha");
  EXPECT_FALSE(pins[0].file);
  EXPECT_EQ(pins[1].id, "f-p1");
  EXPECT_EQ(pins[1].taskID, "task-of-p1");
  EXPECT_EQ(pins[1].coordinate, (geo::Coordinate{52.5, 13.4}));
  EXPECT_TRUE(pins[1].file);
  EXPECT_EQ(pins[2].id, "f-equator");
}

// The order of the members matters: the model is built from the environment in sc, and the screen
// is given pointers to both. Members are destroyed in reverse, so the screen goes first and sc
// last.
struct Screen {
  ScriptedCore sc;
  WindowModel model{sc.env.get()};
  MapScreenController screen;
  Screen() {
    // Requests of these names wait until the test answers them, which lets each test choose the
    // order of the replies. Tests that use autoReply clear this list first.
    sc.held = {QStringLiteral("map.tasks"), QStringLiteral("map.files")};
  }
  void start() {
    screen.setEnv(sc.env.get());
    screen.setWindowModel(&model);
  }
  // Answers the first waiting request of that name.
  bool answer(const QString& name, const QByteArray& payload) {
    // The request may not have been sent yet, so this waits for it. The result is false when none
    // comes, which is why callers wrap the call in ASSERT_TRUE.
    if (!spinUntil([&] { return sc.bridge->firstPending(name) >= 0; })) return false;
    sc.bridge->replyPayload(sc.bridge->firstPending(name), payload);
    // Runs the events that are due, so that the caller can check the screen right after the reply.
    QCoreApplication::processEvents();
    return true;
  }
  int pending(const QString& name) const {
    // Counts the unanswered requests of that name. The conditional takes the whole && expression
    // as its condition, so each request adds 1 or 0.
    int n = 0;
    for (const auto& r : sc.bridge->requests()) n += r.name == name && !r.answered ? 1 : 0;
    return n;
  }
};

TEST(MapScreenTest, FramesEveryPinOnceAndLoadsTheRestingRegion) {
  Screen s;
  // The spy has to exist before start(), or a signal sent during the start would be missed.
  QSignalSpy framed(&s.screen, &MapScreenController::frameRequested);
  s.start();
  // The framing and the first load, both without a box.
  ASSERT_TRUE(spinUntil([&] { return s.pending("map.tasks") == 2; }));
  EXPECT_FALSE(s.sc.body("map.tasks", 0).contains("box"));
  EXPECT_EQ(s.sc.body("map.tasks", 0).value("limit", qint64(0)), 250);
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("a", 40, 10), taskJSON("b", 50, 12)})));
  ASSERT_TRUE(s.answer("map.files", list({})));  // the framing's files come first
  ASSERT_EQ(framed.size(), 1);
  // Latitudes 40 and 50 have their middle at 45 and lie 10 apart; longitudes 10 and 12 have theirs
  // at 11 and lie 2 apart. The spans asked for are 1.3 times those distances, 13 and 2.6, which
  // leaves a margin around the outer pins.
  EXPECT_NEAR(framed[0][0].toDouble(), 45, 1e-9);
  EXPECT_NEAR(framed[0][1].toDouble(), 11, 1e-9);
  EXPECT_NEAR(framed[0][2].toDouble(), 13, 1e-9);
  EXPECT_NEAR(framed[0][3].toDouble(), 2.6, 1e-9);
  EXPECT_TRUE(s.screen.didFrame());
  // The first load's replies.
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("a", 40, 10)})));
  // The task's pin is there while the load's request for files is still unanswered: each kind is
  // shown as its reply comes in.
  EXPECT_EQ(s.screen.count(), 1);
  ASSERT_TRUE(s.answer("map.files", list({})));
  EXPECT_EQ(s.screen.countText(), "1 place");
  EXPECT_FALSE(s.screen.showsEmpty());

  // The camera comes to rest across the antimeridian: two boxes, joined.
  const int before = s.sc.bridge->count("map.tasks");
  // Latitude 95 with a span of 20 reaches from 85 to 105 and is cut at 90. Longitude 175 reaches
  // from 165 to 185, so it is split into 165 to 180 and -180 to -175.
  s.screen.setRegion(95, 175, 20, 20);
  ASSERT_TRUE(spinUntil([&] { return s.sc.bridge->count("map.tasks") == before + 2; }));
  // Requests of one name are numbered from 0, so the count taken before the move is the number of
  // the first new one.
  const Json first = s.sc.body("map.tasks", before), second = s.sc.body("map.tasks", before + 1);
  EXPECT_EQ(first["box"].dump(), R"({"minLatitude":85,"maxLatitude":90,"minLongitude":165,"maxLongitude":180})");
  EXPECT_EQ(second["box"].dump(),
            R"({"minLatitude":85,"maxLatitude":90,"minLongitude":-180,"maxLongitude":-175})");
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("w", 86, 170), taskJSON("both", 86, 180)})));
  EXPECT_EQ(s.screen.count(), 1);  // the first load's pin until both halves are in
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("e", 86, -178), taskJSON("both", 86, 180)})));
  // The two halves bring four tasks, but "both" lies on the seam and is in each reply. It gets one
  // pin, in its first place, so the order is w, both, e.
  ASSERT_EQ(s.screen.count(), 3);
  EXPECT_EQ(s.screen.pins()[2].id, "t-e");
}

TEST(MapScreenTest, ARepliedSupersededLoadIsDropped) {
  Screen s;
  s.start();
  ASSERT_TRUE(spinUntil([&] { return s.pending("map.tasks") == 2; }));
  ASSERT_TRUE(s.answer("map.tasks", list({})));  // the framing
  ASSERT_TRUE(s.answer("map.files", list({})));
  // The first load (no box) is still out when the camera rests somewhere.
  s.screen.setRegion(48, 2, 1, 1);
  ASSERT_TRUE(spinUntil([&] { return s.pending("map.tasks") == 2; }));
  const int older = s.sc.bridge->firstPending("map.tasks");
  // Number 2 is the third request for tasks: 0 was the framing, 1 the load without a box, 2 the
  // load for the new region.
  const int newer = s.sc.bridge->indexOf("map.tasks", 2);
  s.sc.bridge->replyPayload(newer, list({taskJSON("new", 48, 2)}));
  // The older load is answered last and with two pins, so had its reply been taken, the count
  // would be 2 and not 1.
  s.sc.bridge->replyPayload(older, list({taskJSON("old", 10, 10), taskJSON("old2", 11, 11)}));
  QCoreApplication::processEvents();
  ASSERT_EQ(s.screen.count(), 1);
  EXPECT_EQ(s.screen.pins()[0].id, "t-new");
}

TEST(MapScreenTest, TogglesCountsAndSelection) {
  Screen s;
  s.sc.held.clear();
  s.sc.bridge->autoReply = [](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
    if (name == "map.tasks") {
      QList<QByteArray> tasks;
      // Returns as many tasks as the request allows, so the reply is exactly at its limit. The
      // steps of 0.001 degrees give every task its own position.
      for (int i = 0; i < body.value("limit", 0); ++i) tasks << taskJSON(QString::number(i), 1 + i * 1e-3, 1);
      return Bridge::Reply(list(tasks));
    }
    if (name == "map.files") {
      QList<QByteArray> files;
      for (int i = 0; i < 60; ++i) {
        // The metadata is JSON text inside a JSON string, hence the escaped quotes. The first 20
        // of the 60 files have a position, the others an empty object.
        files << QStringLiteral(R"({"id":"f%1","taskID":"7","name":"f%1.jpg","metadata":"%2"})")
                     .arg(i)
                     .arg(i < 20 ? R"({\"Latitude\":3,\"Longitude\":4})" : "{}")
                     .toUtf8();
      }
      return Bridge::Reply(list(files));
    }
    return std::nullopt;
  };
  s.start();
  ASSERT_TRUE(spinUntil([&] { return s.screen.loads() == 1; }));
  // 250 tasks and the 20 files with a position. The framing asked for pins as well but does not
  // count in loads().
  EXPECT_EQ(s.screen.count(), 270);
  EXPECT_EQ(s.screen.countText(), "Showing 270 places. Zoom in to see more.");

  // "Tasks" off: no request for tasks, the files alone.
  const int tasksAsked = s.sc.bridge->count("map.tasks");
  s.screen.setShowTasks(false);
  ASSERT_TRUE(spinUntil([&] { return s.screen.loads() == 2; }));
  EXPECT_EQ(s.sc.bridge->count("map.tasks"), tasksAsked);
  EXPECT_EQ(s.screen.count(), 20);
  // The notice goes by the number of files in the reply, 60, and not by the 20 pins made from
  // them.
  EXPECT_EQ(s.screen.countText(), "Showing 20 places. Zoom in to see more.");  // the files hit their limit
  s.screen.setShowFiles(false);
  // With both toggles off there is nothing to ask for, yet the load still counts as answered. It
  // also clears the pins and the zoom notice.
  ASSERT_TRUE(spinUntil([&] { return s.screen.loads() == 3; }));
  EXPECT_EQ(s.screen.count(), 0);
  EXPECT_EQ(s.screen.countText(), "0 places");

  // A photo pin selects its file's task and opens the inspector; its
  // task's own pin turns orange.
  s.screen.setShowTasks(true);
  s.screen.setShowFiles(true);
  // Waits for the count of pins and not for a number of loads, since two toggles were changed in a
  // row.
  ASSERT_TRUE(spinUntil([&] { return s.screen.count() == 270; }));
  s.model.setShowInspector(false);
  s.screen.selectPin(QStringLiteral("f-f3"));
  EXPECT_EQ(s.model.selectionList(), QStringList{"7"});
  EXPECT_TRUE(s.model.showInspector());
  // Task pins come first and in the order of the reply, so row 7 is task "7", and row 8 is a
  // neighbour that must stay unselected.
  EXPECT_TRUE(s.screen.data(s.screen.index(7), MapScreenController::SelectedRole).toBool());
  EXPECT_FALSE(s.screen.data(s.screen.index(8), MapScreenController::SelectedRole).toBool());
  // An unknown pin or none leaves the selection.
  s.screen.selectPin(QStringLiteral("t-nothing"));
  s.screen.selectPin(QString());
  EXPECT_EQ(s.model.selectionList(), QStringList{"7"});

  // A search of spaces sends an empty search.
  s.model.setSearchText(QStringLiteral("   "));
  EXPECT_EQ(s.screen.loadKey()->search, "");
}

TEST(MapScreenTest, ANewListOfPinsChangesOnlyTheRowsThatDiffer) {
  Screen s;
  s.start();
  ASSERT_TRUE(spinUntil([&] { return s.pending("map.tasks") == 2; }));
  ASSERT_TRUE(s.answer("map.tasks", list({})));  // the framing
  ASSERT_TRUE(s.answer("map.files", list({})));
  // The spies are made after the framing and before the first load's replies, so they see each
  // change of rows from the empty list on.
  QSignalSpy resets(&s.screen, &QAbstractItemModel::modelReset);
  QSignalSpy removed(&s.screen, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&s.screen, &QAbstractItemModel::rowsInserted);
  auto ids = [&] {
    QStringList out;
    for (int row = 0; row < s.screen.rowCount(); ++row) {
      out << s.screen.data(s.screen.index(row), MapScreenController::PinIDRole).toString();
    }
    return out;
  };
  const QByteArray photo = R"({"id":"p","taskID":"a","name":"p.jpg","metadata":"{\"Latitude\":1,\"Longitude\":2}"})";
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("a", 1, 1), taskJSON("b", 2, 2)})));
  ASSERT_TRUE(s.answer("map.files", list({photo})));  // appended after the tasks
  EXPECT_EQ(ids(), (QStringList{"t-a", "t-b", "f-p"}));
  ASSERT_EQ(inserted.size(), 2);
  // The arguments of rowsInserted are the parent, the first row and the last row. The photo went
  // in at row 2, behind the two tasks.
  EXPECT_EQ(inserted[1][1].toInt(), 2);
  EXPECT_TRUE(removed.isEmpty());

  // A new region: "a" leaves, "c" comes, "b" moves; the photo's row stays.
  s.screen.setRegion(1, 1, 5, 5);
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("b", 2.5, 2), taskJSON("c", 3, 3)})));
  EXPECT_EQ(ids(), (QStringList{"t-b", "t-c", "f-p"}));
  EXPECT_EQ(s.screen.data(s.screen.index(0), MapScreenController::LatitudeRole).toDouble(), 2.5);
  ASSERT_EQ(removed.size(), 1);
  // From a, b, p to b, c, p only the end matches, since the first rows differ. One removal takes
  // out rows 0 and 1, and "b" comes back with its new latitude. The photo of the previous load
  // stays in the list until the new files arrive.
  EXPECT_EQ(removed[0][2].toInt(), 1);  // rows 0 to 1: the photo was kept
  ASSERT_TRUE(s.answer("map.files", list({photo})));
  // The same photo came again, so the reply for files changed no row.
  EXPECT_EQ(removed.size(), 1);
  // Fewer pins at the back; then none.
  s.screen.setRegion(2, 2, 5, 5);
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("b", 2.5, 2)})));
  ASSERT_TRUE(s.answer("map.files", list({})));
  EXPECT_EQ(ids(), (QStringList{"t-b"}));
  s.screen.setRegion(3, 3, 5, 5);
  ASSERT_TRUE(s.answer("map.tasks", list({})));
  ASSERT_TRUE(s.answer("map.files", list({})));
  EXPECT_EQ(ids(), QStringList());
  EXPECT_TRUE(resets.isEmpty());
  // Each task pin's picture follows the selection.
  s.screen.setRegion(4, 4, 5, 5);
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("a", 1, 1)})));
  auto picture = [&] { return s.screen.data(s.screen.index(0), MapScreenController::PictureRole).value<QImage>(); };
  // Equal cache keys mean that both images share the same data, so this checks that the pin uses
  // the shared picture and not a copy drawn alike.
  EXPECT_EQ(picture().cacheKey(), PinPictures::taskPin(false).cacheKey());
  QSignalSpy changed(&s.screen, &QAbstractItemModel::dataChanged);
  s.model.setSelection({QStringLiteral("a")});
  ASSERT_FALSE(changed.isEmpty());
  // The third argument of dataChanged is the list of changed roles. PictureRole has to be named in
  // it for the marker to fetch the new picture.
  EXPECT_TRUE(changed.back()[2].value<QList<int>>().contains(MapScreenController::PictureRole));
  EXPECT_EQ(picture().cacheKey(), PinPictures::taskPin(true).cacheKey());
}

TEST(MapScreenTest, TheCameraFollowsTheUserUntilTheFramingOrTheUserMovesIt) {
  Screen s;
  auto owned = std::make_unique<testing::FakeLocation>();
  // The environment takes ownership below. This plain pointer lets the test go on changing the
  // provider, and is valid as long as the environment keeps it.
  testing::FakeLocation* location = owned.get();
  location->fix = LocationFix{52.5, 13.4, 30};
  s.sc.env->setLocationProvider(std::move(owned));
  QSignalSpy follow(&s.screen, &MapScreenController::followRequested);
  s.start();
  // Checked without waiting: the request to centre is made within start(), before any reply from
  // the core.
  ASSERT_EQ(follow.size(), 1);
  EXPECT_EQ(follow[0][0].toDouble(), 52.5);
  EXPECT_EQ(follow[0][1].toDouble(), 13.4);
  EXPECT_TRUE(s.screen.hasUserLocation());
  EXPECT_TRUE(s.screen.following());
  // A new location moves the camera along.
  location->fix = LocationFix{52.6, 13.5, 30};
  // Setting the fix sends no signal by itself, so the test emits it.
  emit location->lastLocationChanged();
  ASSERT_EQ(follow.size(), 2);
  EXPECT_EQ(follow[1][0].toDouble(), 52.6);
  // The user moves the camera: no more following until the button.
  s.screen.stopFollowing();
  emit location->lastLocationChanged();
  EXPECT_EQ(follow.size(), 2);
  s.screen.followUser();
  ASSERT_EQ(follow.size(), 3);
  EXPECT_TRUE(s.screen.following());
  // A fix an hour old is no location: nothing to follow or show.
  location->ageSeconds = 3600;
  emit location->lastLocationChanged();
  EXPECT_FALSE(s.screen.hasUserLocation());
  EXPECT_EQ(follow.size(), 3);
  // The fix is made current again so that the last check depends on following being off, and not
  // on an old fix.
  location->ageSeconds = 0;
  // The first framing, with pins, takes the camera to them.
  ASSERT_TRUE(spinUntil([&] { return s.pending("map.tasks") == 2; }));
  ASSERT_TRUE(s.answer("map.tasks", list({taskJSON("a", 40, 10)})));
  ASSERT_TRUE(s.answer("map.files", list({})));
  EXPECT_FALSE(s.screen.following());
  emit location->lastLocationChanged();
  EXPECT_EQ(follow.size(), 3);
}

TEST(MapScreenTest, WithoutPinsTheCameraKeepsFollowing) {
  Screen s;
  auto owned = std::make_unique<testing::FakeLocation>();
  // Set before the provider is handed over, as this test keeps no pointer to it.
  owned->fix = LocationFix{48, 2, 0};
  s.sc.env->setLocationProvider(std::move(owned));
  s.start();
  ASSERT_TRUE(spinUntil([&] { return s.pending("map.tasks") == 2; }));
  ASSERT_TRUE(s.answer("map.tasks", list({})));
  ASSERT_TRUE(s.answer("map.files", list({})));
  // The framing counts as done even with no pins to show. As it moves no camera then, following
  // stays on.
  EXPECT_TRUE(s.screen.didFrame());
  EXPECT_TRUE(s.screen.following());
}

TEST(MapScreenTest, NothingOnTheMapUntilARegionIsSet) {
  Screen s;
  s.sc.held.clear();
  s.sc.bridge->autoReply = [](const QString& name, const Json&) -> std::optional<Bridge::Reply> {
    if (name == "map.tasks" || name == "map.files") return Bridge::Reply(QByteArray("[]"));
    return std::nullopt;
  };
  QSignalSpy framed(&s.screen, &MapScreenController::frameRequested);
  s.start();
  // The framing and the first load are answered separately, so the test waits for both.
  ASSERT_TRUE(spinUntil([&] { return s.screen.didFrame() && s.screen.loads() == 1; }));
  EXPECT_TRUE(framed.isEmpty());
  EXPECT_TRUE(s.screen.showsEmpty());
  s.screen.setRegion(0, 0, 10, 10);
  // Holds at once, before the new load is answered: having a region is enough to end the empty
  // state, even with no pins.
  EXPECT_FALSE(s.screen.showsEmpty());
}

}  // namespace
}  // namespace nimbrel::ui
