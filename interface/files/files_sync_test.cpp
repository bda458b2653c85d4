// A task's files section against the real core (in this process, "testing"
// on) signed in at a local stand-in of the service: three files dropped on
// the section are attached and wait to upload until a sync takes them to
// the service; a rename typed with spaces around it reaches the service,
// trimmed, after the next sync. Then the gallery of all files: its kinds and
// the window's search, and "Show Task" taking the window to the file's task.
// Last a PDF: its first page on white in both, before and after its upload.
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "files_screen_controller.h"
#include "files_section_controller.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "kit/testing/stand_in_login.h"
#include "testservice/testservice.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::findItem;
using testing::findItems;
using testing::spinUntil;

constexpr const char* kEmail = "files@example.org";

const char* kGallery = R"(
import QtQuick
import Nimbrel.Files
Window {
    id: host
    required property var env
    required property var model
    property string taskID
    width: 720
    height: 480
    visible: true
    FilesScreen {
        anchors.fill: parent
        env: host.env
        model: host.model
    }
}
)";

const char* kHost = R"(
import QtQuick
import Nimbrel.Files
Window {
    id: host
    required property var env
    required property var model
    required property string taskID
    width: 480
    height: 360
    visible: true
    FilesSection {
        width: parent.width
        env: host.env
        model: host.model
        taskID: host.taskID
    }
}
)";

TEST(FilesSync, DroppedFilesUploadInTheirOrderAndARenameReachesTheService) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  testservice::Service service;
  ASSERT_FALSE(service.Start());
  AppEnvironment env(std::make_shared<CoreLink>(),
                     AppEnvironment::Options{home.filePath("data"), home.filePath("cache"),
                                             QString::fromStdString(service.BaseURL()), true});
  env.start();
  Core* core = env.core();
  ASSERT_TRUE(spinUntil([&] { return core->isReady(); }, 20000)) << core->problemText().toStdString();
  ASSERT_TRUE(testing::signInAtStandIn(core, service, kEmail));

  std::optional<Expected<TaskAndAction>> added;
  core->addTask("Tax return", Placement{"Home", "Errands", "Papers", std::nullopt}, TaskFields{}, nullptr,
                [&](Expected<TaskAndAction> r) { added = r; });
  ASSERT_TRUE(spinUntil([&] { return added.has_value(); }));
  ASSERT_TRUE(added->ok());
  const QString taskID = added->value().task.id;

  WindowModel model(&env);
  QUndoStack undo;
  model.setUndoManager(&undo);
  QQmlEngine engine;
  std::unique_ptr<QObject> root = testing::showWindow(
      &engine, kHost,
      {{"env", QVariant::fromValue(&env)}, {"model", QVariant::fromValue(&model)}, {"taskID", taskID}});
  ASSERT_NE(root, nullptr);
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  auto* controller = qobject_cast<FilesSectionController*>(
      findItem(window->contentItem(), "filesSection")->property("controller").value<QObject*>());
  ASSERT_NE(controller, nullptr);

  QList<QUrl> urls;
  for (const char* name : {"receipts.txt", "payslip.txt", "letter.txt"}) {
    QFile f(home.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("the content of ") + name);
    urls << QUrl::fromLocalFile(f.fileName());
  }
  auto tiles = [&] { return findItems(window->contentItem(), "files.tile"); };
  auto names = [&] {
    QStringList out;
    for (QQuickItem* t : tiles()) out << t->property("fileName").toString();
    return out;
  };
  auto waiting = [&] {
    int n = 0;
    for (QQuickItem* t : tiles()) n += findItem(t, "files.uploadBadge")->isVisible() ? 1 : 0;
    return n;
  };

  // The service turns uploads away for now (its storage is full): the
  // files stay waiting.
  testservice::Fault full;
  full.status = 402;
  full.body = testservice::kStorageFullMessage;
  service.SetFault(testservice::Endpoint::kFileAdd, full);
  ASSERT_TRUE(controller->dropFiles(urls));
  ASSERT_TRUE(spinUntil([&] { return names().size() == 3; }, 10000));
  // One drop makes them at one time: the list, oldest first and then by
  // name, shows them by name.
  EXPECT_EQ(names(), (QStringList{"letter.txt", "payslip.txt", "receipts.txt"}));
  EXPECT_EQ(waiting(), 3);
  core->syncNow();
  ASSERT_TRUE(spinUntil([&] { return core->state().sync.storageFull.has_value(); }, 20000))
      << core->state().sync.state.toStdString();
  EXPECT_EQ(waiting(), 3);
  EXPECT_EQ(service.Files(kEmail).size(), 0u);

  // Room again, and the uploads retried as the storage-full box does: a
  // sync takes them to the service, and the badges go.
  service.ClearFault(testservice::Endpoint::kFileAdd);
  core->retryUploads();
  core->syncNow();
  ASSERT_TRUE(spinUntil([&] { return service.Files(kEmail).size() == 3 && waiting() == 0; }, 20000))
      << service.Files(kEmail).dump() << ", waiting " << waiting();
  QStringList atService;
  for (const nlohmann::json& f : service.Files(kEmail)) {
    EXPECT_EQ(f.value("taskID", std::string()), taskID.toStdString());
    atService << QString::fromStdString(f.value("name", std::string()));
  }
  atService.sort();
  EXPECT_EQ(atService, (QStringList{"letter.txt", "payslip.txt", "receipts.txt"}));

  // A rename, typed with spaces around it: stored trimmed, then at the
  // service after the next sync.
  int row = -1;
  for (int i = 0; i < controller->count(); ++i) {
    if (controller->files().at(i).name == u"payslip.txt") row = i;
  }
  ASSERT_GE(row, 0);
  const QString id = controller->files().at(row).id;
  controller->startRename(controller->target(id));
  controller->actions()->rename("  payslip March.txt ");
  EXPECT_FALSE(controller->actions()->hasRenaming());
  ASSERT_TRUE(spinUntil([&] { return names().contains("payslip March.txt"); }, 10000)) << names().join('|').toStdString();
  core->syncNow();
  ASSERT_TRUE(spinUntil(
      [&] {
        const std::optional<nlohmann::json> f = service.File(kEmail, id.toStdString());
        return f && f->value("name", std::string()) == "payslip March.txt";
      },
      20000));
  const auto content = service.FileContent(kEmail, id.toStdString());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "the content of payslip.txt");

  // The gallery: every file, then the documents, then the window's search.
  root.reset();
  model.setSidebar(SidebarItem::files());
  std::unique_ptr<QObject> gallery = testing::showWindow(
      &engine, kGallery, {{"env", QVariant::fromValue(&env)}, {"model", QVariant::fromValue(&model)}});
  ASSERT_NE(gallery, nullptr);
  auto* galleryWindow = qobject_cast<QQuickWindow*>(gallery.get());
  auto* screen = qobject_cast<FilesScreenController*>(
      findItem(galleryWindow->contentItem(), "filesScreen")->property("controller").value<QObject*>());
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(spinUntil([&] { return screen->isLoaded() && screen->count() == 3; }, 10000));
  model.setFileKindFilterText("image");
  ASSERT_TRUE(spinUntil([&] { return screen->isLoaded() && screen->total() == 0; }, 10000));
  model.setFileKindFilterText("document");
  ASSERT_TRUE(spinUntil([&] { return screen->count() == 3; }, 10000));
  model.setSearchText("payslip");
  ASSERT_TRUE(spinUntil([&] { return screen->count() == 1; }, 10000));
  EXPECT_EQ(screen->files().at(0).id, id);

  // "Show Task": the window leaves the gallery for a list that holds the
  // task, selected.
  screen->showTask(screen->target(id));
  ASSERT_TRUE(spinUntil([&] { return model.selectionList() == QStringList{taskID}; }, 10000));
  EXPECT_NE(model.sidebar(), SidebarItem::files());

  // A PDF added: on this computer while it waits to upload and after, its
  // first page on white in the section and in the gallery.
  {
    QPdfWriter pdf(home.filePath("minutes.pdf"));
    pdf.setResolution(72);
    QPainter p(&pdf);
    p.fillRect(QRectF(40, 300, 200, 200), QColor("#2f6fde"));
  }
  core->addFiles({home.filePath("minutes.pdf")}, taskID, nullptr);

  gallery.reset();
  model.setSearchText("");
  model.setFileKindFilterText("pdf");
  for (bool uploaded : {false, true}) {
    SCOPED_TRACE(uploaded ? "uploaded" : "waiting to upload");
    if (uploaded) {
      core->syncNow();
      ASSERT_TRUE(spinUntil([&] { return service.Files(kEmail).size() == 4; }, 20000));
    }
    for (const char* host : {kHost, kGallery}) {
      SCOPED_TRACE(host == kHost ? "section" : "gallery");
      std::unique_ptr<QObject> view = testing::showWindow(
          &engine, host,
          {{"env", QVariant::fromValue(&env)}, {"model", QVariant::fromValue(&model)}, {"taskID", taskID}});
      ASSERT_NE(view, nullptr);
      auto* shown = qobject_cast<QQuickWindow*>(view.get());
      // The list reloads as the core publishes (the upload, its sync): the
      // picture is looked up afresh each time.
      auto paper = [&]() -> std::optional<QPoint> {
        QQuickItem* picture = nullptr;
        for (const char* item : {"files.tile", "files.cell"}) {
          for (QQuickItem* i : findItems(shown->contentItem(), item)) {
            if (i->property("fileName").toString() == u"minutes.pdf" || i->property("name").toString() == u"minutes.pdf") {
              picture = findItem(i, "files.picture");
            }
          }
        }
        if (!picture || picture->property("status").toInt() != 1 || picture->implicitWidth() <= 1) return {};
        // In the page's right margin, inside its edge (which follows the
        // rounded corners) and clear of the upload badge at the top.
        return picture->mapToScene(QPointF(picture->width() - 3, picture->height() / 2)).toPoint();
      };
      ASSERT_TRUE(spinUntil([&] { return paper().has_value(); }, 10000));
      std::optional<QPoint> at;
      QImage shot;
      ASSERT_TRUE(spinUntil([&] {
        at = paper();
        shot = shown->grabWindow();
        return at && at == paper();
      }));
      EXPECT_EQ(shot.pixelColor(*at), QColor(Qt::white));
    }
  }
}

}  // namespace
}  // namespace nimbrel::ui
