// FileActions against a scripted core: which requests each action sends, the
// busy slot, the problems it reports; and the copy that replaces a file only
// once it is complete.
#include "file_actions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUndoStack>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "client/core.h"
#include "environment/app_environment.h"
#include "file_copy.h"
#include "kit/testing/qt_test_main.h"
#include "testing/files_core.h"

namespace nimbrel::ui {
namespace {

using testing::spinUntil;

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

TEST(SafeFileNameTest, ANameFromTheServiceStaysOneNameInTheFolder) {
  const struct {
    QString name, safe;
  } cases[] = {
      {"Report.pdf", "Report.pdf"},
      {" spaced name .txt", " spaced name .txt"},
      {".hidden", ".hidden"},
      {"../../.bashrc", ".._.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"a/b", "a_b"},
      {QString("x") + QChar(u'\0') + "y", "x_y"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(files::safeFileName(c.name), c.safe);
  }
}

TEST(CopyFileTest, ADestinationIsReplacedOnlyByACompleteCopy) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString src = dir.filePath("src.bin");
  const QByteArray bytes(300 * 1024, 'n');
  writeFile(src, bytes);

  // A new file, then over an existing one.
  const QString dest = dir.filePath("copy.bin");
  EXPECT_EQ(files::copyFile(src, dest), std::nullopt);
  EXPECT_EQ(readAll(dest), bytes);
  writeFile(dest, "old");
  EXPECT_EQ(files::copyFile(src, dest), std::nullopt);
  EXPECT_EQ(readAll(dest), bytes);

  // Failures leave the old file as it was and nothing beside it.
  writeFile(dest, "old");
  EXPECT_NE(files::copyFile(dir.filePath("missing.bin"), dest), std::nullopt);
  EXPECT_EQ(readAll(dest), "old");

  // A place that cannot be written (no such folder).
  EXPECT_NE(files::copyFile(src, dir.filePath("no-folder/copy.bin")), std::nullopt);
  EXPECT_FALSE(QFile::exists(dir.filePath("no-folder")));

  // The disk fills up part way through the write (a file size limit).
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::optional<QString> why = files::copyFile(src, dest);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_NE(why, std::nullopt);
  EXPECT_EQ(readAll(dest), "old");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"copy.bin", "src.bin"}));
}

// Any name the file cache keeps (up to 255 bytes) saves, and replaces a file
// of that name, though QSaveFile's own temporary name would not fit beside
// it; nothing is left behind.
TEST(CopyFileTest, TheLongestNamesSave) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString src = dir.filePath("src.bin");
  writeFile(src, "new bytes");
  for (int len : {248, 249, 255}) {
    SCOPED_TRACE(len);
    const QString name = QString(len - 4, u'n') + ".txt";
    const QString dest = dir.filePath(name);
    EXPECT_EQ(files::copyFile(src, dest), std::nullopt);
    writeFile(dest, "old");
    QFile::setPermissions(dest, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(files::copyFile(src, dest), std::nullopt);
    EXPECT_EQ(readAll(dest), "new bytes");
    EXPECT_EQ(QFile::permissions(dest), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                            QFileDevice::WriteUser);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{name, "src.bin"}));
    QFile::remove(dest);
  }
  // A failed copy leaves the destination as it was, and nothing beside it.
  const QString dest = dir.filePath(QString(251, u'n') + ".txt");
  writeFile(dest, "old");
  EXPECT_NE(files::copyFile(dir.filePath("missing.bin"), dest), std::nullopt);
  EXPECT_EQ(readAll(dest), "old");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

using testing::FilesCore;

FileItem fileNamed(const QString& id, const QString& name, bool uploaded = true) {
  return FilesCore::file(id, name, uploaded);
}

TEST(FileActionsTest, PreviewPlaysOrShowsALocalCopyByKindAndUploadState) {
  FilesCore fc;
  FileActions actions(fc.core());
  fc.copies["v1"] = "/cache/v1.mov";
  fc.copies["v2"] = "/data/pending/v2.mov";
  fc.copies["i1"] = "/cache/i1.jpg";
  fc.cached["v3"] = "/cache/v3.mov";
  fc.copies["v3"] = "/cache/v3.mov";

  // A synced video never downloaded: the player streams it, no busy mark.
  actions.quickLook(fileNamed("v1", "Clip.mov"));
  ASSERT_TRUE(spinUntil([&] { return actions.hasPlaying(); }));
  EXPECT_EQ(actions.playingID(), "v1");
  EXPECT_EQ(fc.count("file.rendition"), 0);
  EXPECT_FALSE(actions.isPreviewing());
  actions.closePlayer();

  // A video not uploaded yet: no "file.cached", its pending copy is previewed.
  actions.quickLook(fileNamed("v2", "Clip.mov", false));
  ASSERT_TRUE(spinUntil([&] { return actions.isPreviewing(); }));
  EXPECT_EQ(fc.count("file.cached"), 1);
  EXPECT_EQ(actions.quickLookURL(), QUrl::fromLocalFile("/data/pending/v2.mov"));
  EXPECT_FALSE(actions.hasPlaying());
  actions.closePreview();
  EXPECT_EQ(actions.quickLookItems(), QList<QUrl>{QUrl::fromLocalFile("/data/pending/v2.mov")});

  // A synced video with a local copy is previewed.
  actions.quickLook(fileNamed("v3", "Clip.mov"));
  ASSERT_TRUE(spinUntil([&] { return actions.isPreviewing(); }));
  EXPECT_EQ(actions.quickLookURL(), QUrl::fromLocalFile("/cache/v3.mov"));
  EXPECT_EQ(actions.previewKind(), "video");

  // An image waits for its download with the busy mark.
  fc.held.insert("file.rendition");
  actions.quickLook(fileNamed("i1", "Photo.jpg"));
  ASSERT_TRUE(spinUntil([&] { return fc.sc.bridge->firstPending("file.rendition") >= 0; }));
  EXPECT_EQ(actions.busyFileID(), "i1");
  fc.release("file.rendition");
  ASSERT_TRUE(spinUntil([&] { return actions.quickLookURL() == QUrl::fromLocalFile("/cache/i1.jpg"); }));
  EXPECT_EQ(actions.busyFileID(), "");
  EXPECT_EQ(actions.previewName(), "Photo.jpg");
  EXPECT_FALSE(actions.hasError());
}

TEST(FileActionsTest, OneBusySlotAndTheProblemOfAFailedFetch) {
  FilesCore fc;
  FileActions actions(fc.core());
  QList<QUrl> opened;
  actions.setOpener([&](const QUrl& url) { opened << url; });
  fc.copies["a"] = "/cache/a.txt";
  fc.held.insert("file.rendition");

  actions.open(fileNamed("a", "a.txt"));
  actions.open(fileNamed("gone", "Gone.txt"));
  ASSERT_TRUE(spinUntil([&] { return fc.count("file.rendition") == 2; }));
  EXPECT_EQ(actions.busyFileID(), "gone");  // the later action takes the slot

  fc.release("file.rendition");  // "a" ends first and frees it
  ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile("/cache/a.txt")});
  EXPECT_EQ(actions.busyFileID(), "");

  fc.release("file.rendition");
  ASSERT_TRUE(spinUntil([&] { return actions.hasError(); }));
  EXPECT_EQ(actions.errorText(), "Couldn't open Gone.txt: that file no longer exists");
  EXPECT_EQ(opened.size(), 1);
  actions.dismissError();
  EXPECT_FALSE(actions.hasError());
}

// A file the view no longer lists is looked up among its task's files: gone
// when they are all there and it is not; acted on when the task has more
// than the core lists, where its absence proves nothing.
TEST(FileActionsTest, AFileOutOfTheListIsGoneOnlyWhereTheTasksFilesProveIt) {
  FilesCore fc;
  FileActions actions(fc.core());
  actions.setListed([](const QString&) -> const FileItem* { return nullptr; });
  const FileItem held = fileNamed("far", "Far.txt");
  for (const int others : {499, 500}) {
    SCOPED_TRACE(others);
    QList<FileItem> listed;
    for (int i = 0; i < others; ++i) listed << fileNamed(QStringLiteral("f%1").arg(i), QStringLiteral("%1.txt").arg(i));
    fc.taskFiles["t1"] = listed;
    std::optional<QString> acted, why;
    actions.whenListed(
        held, [&](const FileItem& f) { acted = f.id; }, [&](const QString& w) { why = w; });
    ASSERT_TRUE(spinUntil([&] { return acted || why; }));
    if (others < 500) {
      EXPECT_EQ(why, "that file no longer exists");
    } else {
      EXPECT_EQ(acted, "far");
    }
  }
}

TEST(FileActionsTest, SaveCopyReplacesTheDestinationOrKeepsItAndSaysWhy) {
  FilesCore fc;
  FileActions actions(fc.core());
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  writeFile(dir.filePath("cached.txt"), "new bytes");
  fc.copies["f"] = dir.filePath("cached.txt");
  const QString dest = dir.filePath("Notes.txt");
  writeFile(dest, "old bytes");

  actions.saveCopy(fileNamed("f", "Notes.txt"), QUrl::fromLocalFile(dest));
  ASSERT_TRUE(spinUntil([&] { return readAll(dest) == "new bytes"; }));
  EXPECT_FALSE(actions.hasError());
  EXPECT_EQ(actions.busyFileID(), "");

  // A path as a dialog answers a typed one, without a scheme (a "#" in its
  // name included), is a place too; an address elsewhere is refused and
  // nothing is fetched for it.
  const QString plain = dir.filePath("Notes #2.txt");
  actions.saveCopy(fileNamed("f", "Notes.txt"), QUrl(plain));
  ASSERT_TRUE(spinUntil([&] { return readAll(plain) == "new bytes"; }));
  const int fetches = fc.count("file.rendition");
  actions.saveCopy(fileNamed("f", "Notes.txt"), QUrl("https://example.org/Notes.txt"));
  ASSERT_TRUE(spinUntil([&] { return actions.hasError(); }));
  EXPECT_EQ(actions.errorText(), "Couldn't save Notes.txt: that is not a place on this computer");
  EXPECT_EQ(fc.count("file.rendition"), fetches);
  actions.dismissError();

  // The write fails part way (a file size limit stands for a full disk):
  // the old file stays and the alert says why.
  writeFile(dir.filePath("cached.txt"), QByteArray(200 * 1024, 'x'));
  writeFile(dest, "old bytes");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  actions.saveCopy(fileNamed("f", "Notes.txt"), QUrl::fromLocalFile(dest));
  const bool failed = spinUntil([&] { return actions.hasError(); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(actions.errorText().startsWith("Couldn't save Notes.txt: ")) << actions.errorText().toStdString();
  EXPECT_EQ(readAll(dest), "old bytes");
  actions.dismissError();

  // The file is gone at the service.
  actions.saveCopy(fileNamed("gone", "Gone.txt"), QUrl::fromLocalFile(dir.filePath("Gone.txt")));
  ASSERT_TRUE(spinUntil([&] { return actions.hasError(); }));
  EXPECT_EQ(actions.errorText(), "Couldn't save Gone.txt: that file no longer exists");
  EXPECT_FALSE(QFile::exists(dir.filePath("Gone.txt")));

  EXPECT_EQ(FileActions::suggestedSaveName(fileNamed("x", "../../.profile")), ".._.._.profile");
}

TEST(FileActionsTest, RenameSendsTheNameAsTypedAndClosesAtOnce) {
  FilesCore fc;
  FileActions actions(fc.core());
  QUndoStack undo;
  fc.held.insert("file.rename");
  actions.setUndoStack([&] { return &undo; });
  actions.setRenaming(fileNamed("f", "Old.txt"));
  EXPECT_EQ(actions.renamingName(), "Old.txt");
  actions.rename("  New.txt ");
  EXPECT_FALSE(actions.hasRenaming());  // before any reply
  ASSERT_TRUE(spinUntil([&] { return fc.count("file.rename") == 1; }));
  const Json& body = fc.sc.bridge->requests()[fc.sc.bridge->indexOf("file.rename")].body;
  EXPECT_EQ(json::qstr(body.value("name", std::string())), "  New.txt ");
  EXPECT_EQ(json::qstr(body.value("id", std::string())), "f");

  const struct {
    QString typed;
    bool enabled;
  } cases[] = {{"", false}, {"   ", false}, {"\n\t", false}, {" a ", true}, {"b", true}};
  for (const auto& c : cases) EXPECT_EQ(FileActions::canRename(c.typed), c.enabled) << c.typed.toStdString();
}

TEST(FileActionsTest, ThePlayerNeverStreamsAFileNotUploaded) {
  FilesCore fc;
  FileActions actions(fc.core());
  QList<QUrl> urls;
  QObject::connect(&actions, &FileActions::streamURLReady, [&](const QUrl& u) { urls << u; });
  fc.streamURL = "https://files.example.test/stream/s1";
  fc.copies["p"] = "/data/pending/p.m4a";

  actions.setPlaying(fileNamed("s1", "Song.m4a"));
  EXPECT_TRUE(actions.playingIsAudio());
  actions.loadStreamURL();
  ASSERT_TRUE(spinUntil([&] { return urls.size() == 1; }));
  EXPECT_EQ(urls[0], QUrl("https://files.example.test/stream/s1"));

  actions.setPlaying(fileNamed("p", "Memo.m4a", false));
  actions.loadStreamURL();
  ASSERT_TRUE(spinUntil([&] { return urls.size() == 2; }));
  EXPECT_EQ(urls[1], QUrl::fromLocalFile("/data/pending/p.m4a"));
  EXPECT_EQ(fc.count("file.streamURL"), 1);

  // No address: nothing to play.
  fc.streamURL = "";
  actions.setPlaying(fileNamed("s2", "Clip.mp4"));
  EXPECT_FALSE(actions.playingIsAudio());
  actions.loadStreamURL();
  ASSERT_TRUE(spinUntil([&] { return urls.size() == 3; }));
  EXPECT_TRUE(urls[2].isEmpty());
}

// A PDF page in the preview keeps its shape, and its picture stays within
// the side and area bounds whatever the page declares.
TEST(FileActionsTest, PreviewPagesKeepTheirShapeAndTheirPictureIsBounded) {
  struct Case {
    const char* what;
    QSizeF page;
    qreal listWidth, ratio;
    QSizeF shown;  // empty: only the bounds and the shape are checked
  };
  const Case cases[] = {
      {"A4 in a narrow window", {595, 842}, 704, 1, {704, 842 * 704 / 595.0}},
      {"A4 in a wide window: 900 points at most", {595, 842}, 2000, 2, {900, 842 * 900 / 595.0}},
      {"20 × 14,400 points: as tall as allowed", {20, 14400}, 704, 2, {20 * 16384 / 14400.0, 16384}},
      {"14,400 × 20 points", {14400, 20}, 704, 1, {704, 20 * 704 / 14400.0}},
      {"A4 on a screen of 4 pixels per point", {595, 842}, 900, 4, {900, 842 * 900 / 595.0}},
      {"a huge square", {1e9, 1e9}, 704, 3, {704, 704}},
  };
  for (const Case& c : cases) {
    const QSizeF shown = FileActions::previewPageSize(c.page, c.listWidth);
    EXPECT_NEAR(shown.width(), c.shown.width(), 1e-6) << c.what;
    EXPECT_NEAR(shown.height(), c.shown.height(), 1e-6) << c.what;
    const QSize pixels = FileActions::previewPageRenderSize(shown, c.ratio);
    EXPECT_LE(std::max(pixels.width(), pixels.height()), FileActions::kPreviewPageMaxSide) << c.what;
    EXPECT_LE(qint64(pixels.width()) * pixels.height(), FileActions::kPreviewPageMaxPixels) << c.what;
    EXPECT_GE(std::min(pixels.width(), pixels.height()), 1) << c.what;
    // The page's shape, to the pixel (scaled by the longer side).
    const bool tall = shown.height() >= shown.width();
    const qreal scale = tall ? pixels.height() / shown.height() : pixels.width() / shown.width();
    EXPECT_NEAR(tall ? pixels.width() : pixels.height(), (tall ? shown.width() : shown.height()) * scale, 1.0)
        << c.what;
  }
  // Drawn at the screen's pixels while they fit.
  EXPECT_EQ(FileActions::previewPageRenderSize({704, 996}, 1), QSize(704, 996));
  EXPECT_EQ(FileActions::previewPageRenderSize({704, 996}, 2), QSize(1408, 1992));
  // Nothing to show for a page of no size.
  for (QSizeF bad : {QSizeF(0, 842), QSizeF(-1, 842), QSizeF(595, qQNaN()), QSizeF(qInf(), 842)}) {
    EXPECT_TRUE(FileActions::previewPageSize(bad, 704).isEmpty()) << bad.width() << " x " << bad.height();
  }
  EXPECT_TRUE(FileActions::previewPageRenderSize({}, 2).isEmpty());
}

}  // namespace
}  // namespace nimbrel::ui
