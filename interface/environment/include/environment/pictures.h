// Pictures: the app's way to every picture whose bytes come from outside.
// The app's own process never hands such bytes to a decoder; it asks a
// picture worker, a process of our own that the kernel bounds, and gets back
// a bitmap of the size it asked for.
//
// Why. A check in the app's process before the decoder runs would have to
// read the bytes exactly as every decoder does (libpng, the SVG renderer,
// pdfium, the image plugins), and each has more ways to spend memory and time
// than a check can list: a PNG's 8-byte chunk head that reserves 2 GB, a
// drawing of millions of empty groups, one inline picture drawn 100,000
// times. So the decoders run where what they spend is bounded whatever they
// do, and the app keeps only the checks that are cheap and exact: the file
// is a regular file (environment/regular_file.h), a tile's size and format
// signature, a document's kind by its first bytes or its name.
//
// What crosses (pictures/protocol.h). To a worker: the kind of picture, the
// size asked for (a thumbnail's target, a preview's box, a PDF page's box, a
// tile's side), a PDF page's number, and the input as an open descriptor:
// the file the app opened and checked (so nothing can swap it for another
// between the check and the read), or a sealed memory file of the bytes the
// app holds (a tile). Back: a bitmap (32-bit pixels, no larger than the
// request's bounds, which the app checks before it uses a byte of it), a
// PDF's page sizes, or a refusal. Nothing else: no path, no text of the
// file, no error from the decoder.
//
// What is used:
//   | picture                                   | kind            |
//   |-------------------------------------------|-----------------|
//   | a thumbnail of a picture or a rendition   | Picture         |
//   | a thumbnail of a PDF (first page) or SVG  | PdfPage/Drawing |
//   | the preview of a picture or a drawing     | Preview         |
//   | the preview's PDF pages and their sizes   | PdfPage/PdfPages|
//   | a system thumbnailer's output             | Thumbnailer     |
//   | a picture of the shared thumbnail cache   | SharedThumbnail |
//   | a map tile                                | Tile            |
//
// The limits (Settings; each worker's, set by the kernel):
//   - memory (RLIMIT_DATA) 1 GiB: the largest normal decodes fit with room
//     (a 24-megapixel photo decodes to 96 MB and a 20 MB PNG to about as
//     much, with a copy or two while it is scaled; Qt's readers refuse a
//     picture of more than 256 MB on their own); a PNG chunk that reserves
//     2 GB does not;
//   - CPU (RLIMIT_CPU) 10 s a request: a 50-page PDF's page or a 24-megapixel
//     preview takes well under a second; a drawing of 16 MiB of groups
//     takes 15 s;
//   - wall-clock 15 s a request, which the app enforces by killing the
//     worker: a worker that waits (on nothing it should) or that the system
//     starves still ends; past the CPU limit, on a busy machine;
//   - 600 s of CPU in a worker's life (it is replaced before it gets
//     there), no core file, no file that grows.
// There are as many workers as thumbnail threads (half the cores, 2 to 4),
// so one hostile file holds one of them for at most its limits while the
// other pictures keep coming.
//
// Failures. A refusal (no such picture, or one past its bounds) is an
// answer: the request gets nothing. A worker that ends (a crash, a kernel
// limit), passes the wall-clock limit or answers garbled fails its request
// alone; it is gone, and the next request starts another after a back-off
// (0.2 s doubling to 30 s, reset by an answer). After 50 such restarts in 10
// minutes no failed worker starts again until the window has moved on, and
// the log says so. A program that cannot be found or started fails every
// request. Whatever the failure, what the user sees is what no picture
// gives: a thumbnail shows the symbol of the file's kind, the preview says
// "nimbrel couldn't show this file" and still offers to open the file with
// another application, a map tile shows the offline layer.
//
// The program: nimbrel-pictures, found beside the app's executable, else in
// ../libexec/nimbrel/ from there (workerProgram()). It loads its PDF engine,
// nimbrel-pictures-pdf.so, from beside its own file on its first PDF
// (pictures/pdf_pages.h).
//
// Threads: every call may come from any thread and blocks while a worker
// answers; start() runs one on the pictures' own threads (never the global
// pool's few) and hands the result to the main thread.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pictures/workers.h"

namespace nimbrel::ui {

class Pictures {
 public:
  // Each worker's memory (RLIMIT_DATA), and each system thumbnailer's.
  static constexpr quint64 kMemoryBytes = 1ULL << 30;

  struct Settings {
    QString program;  // empty: workerProgram()
    int workers = 0;  // 0: half the cores, 2 to 4
    pictures::Limits limits;
    std::chrono::milliseconds firstBackoff{200};
    std::chrono::milliseconds maxBackoff{30000};
    int maxRestarts = 50;
    std::chrono::seconds restartWindow{600};
  };
  // The limits above.
  static Settings defaultSettings();
  // The worker program: nimbrel-pictures beside the app's executable, else
  // in <the app's folder>/../libexec/nimbrel; empty when neither is there.
  static QString workerProgram();

  // The app's one set of workers, made on first use with the default
  // settings. setShared() puts another in its place (tests); the one it
  // replaces ends once nothing uses it.
  static std::shared_ptr<Pictures> shared();
  static void setShared(std::shared_ptr<Pictures> pictures);

  explicit Pictures(Settings settings = defaultSettings());
  ~Pictures();

  // A thumbnail of the picture at path (or a rendition): filling target
  // pixels, at most 4,194,304 pixels, upright.
  std::optional<QImage> picture(const QString& path, QSizeF target);
  // A thumbnail of a document at path: a PDF's first page on white, or an
  // SVG drawing, fitted in a square of the larger target side; nothing for
  // anything else (asking no worker).
  std::optional<QImage> document(const QString& path, QSizeF target);
  // The picture (or drawing) at path, upright, fitted within fit, never
  // enlarged.
  std::optional<QImage> preview(const QString& path, QSize fit);
  // Page `page` (from 0) of the PDF at path fitted within box, on white.
  std::optional<QImage> pdfPage(const QString& path, int page, QSize box);
  // The sizes in points of the PDF's pages (the first 10,000).
  std::optional<QList<QSizeF>> pdfPages(const QString& path);
  // A system thumbnailer's picture at path, scaled down to fit side × side.
  std::optional<QImage> thumbnailerPicture(const QString& path, int side);
  // The shared thumbnail cache's picture at path, when it is no larger than
  // maxSide and names uri at mtime (Thumb::URI, Thumb::MTime).
  std::optional<QImage> sharedThumbnail(const QString& path, int maxSide, const QByteArray& uri, qint64 mtime);
  // A tile server's body as a tile of side × side; nothing (with why) when
  // it is over the byte cap, in no tile format, or refused.
  std::optional<QImage> tile(const QByteArray& body, int side, QString* why = nullptr);

  // Starts one of shared()'s workers ahead of need, on the pictures'
  // threads, when none runs yet: the app does so as it starts, so that its
  // first picture does not wait for a worker's start.
  static void prestart();

  // Runs job on the pictures' threads: a pool of the process's own, as many
  // threads as workers can be (never the global pool's few). A job asks
  // shared() for the workers when it runs.
  static void run(std::function<void()> job) { threads().start(std::move(job)); }

  // Runs work on the pictures' threads, then done with its result on the
  // main thread, unless ctx is gone by then.
  template <typename T>
  static void start(std::function<T()> work, QObject* ctx, std::function<void(T)> done) {
    QPointer<QObject> guard(ctx);
    threads().start([work = std::move(work), guard, done = std::move(done)] {
      T result = work();
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [guard, done, result = std::move(result)] {
            if (guard) done(result);
          },
          Qt::QueuedConnection);
    });
  }

  pictures::Workers& workers() { return workers_; }

 private:
  static QThreadPool& threads();
  std::optional<pictures::Answer> ask(const pictures::Request& request, int fd);
  std::optional<QImage> askImage(const pictures::Request& request, int fd);
  std::optional<QImage> askFile(const pictures::Request& request, const QString& path);

  pictures::Workers workers_;
};

}  // namespace nimbrel::ui
