// nimbrel-pictures: the picture worker. The app starts a few of these and
// hands each, one request at a time over the socket on descriptor 3, the
// bytes from outside that it must never decode itself (pictures/protocol.h
// says what crosses, environment/pictures.h why). It reads its input from
// the descriptor each request brings, answers a bitmap within the request's
// bounds or a refusal, and writes nothing but its answers (once started it
// confines itself: pictures/confine.h). The app has set its memory and CPU
// limits before it reads anything; a request that passes them ends this
// process, and the app starts another.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "pictures/confine.h"
#include "pictures/decoders.h"
#include "pictures/gui_application.h"
#include "pictures/pdf_pages.h"
#include "pictures/protocol.h"
#include "pictures/tile_image.h"

namespace {

using namespace nimbrel;
using pictures::Kind;

constexpr int kSocket = 3;

// The decoders' complaints about broken files are many for a hostile one
// (a warning per chunk): a few per request reach the app's standard error.
std::atomic<int> messagesLeft{0};
void fewMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (messagesLeft.fetch_sub(1) <= 0) return;
  std::fprintf(stderr, "nimbrel-pictures: %s\n", text.toLocal8Bit().constData());
  if (type == QtFatalMsg) std::abort();
}

// The request's input as a file: the descriptor, owned from here on.
std::unique_ptr<QIODevice> inputOf(int fd) {
  auto file = std::make_unique<QFile>();
  if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return nullptr;
  }
  return file;
}

// The folder of this program's file (links to it resolved), where its PDF
// module is; found before the worker confines itself.
std::string programFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1);
}
std::string moduleFolder;

// The PDF engine, loaded on the first PDF request (pictures/pdf_pages.h):
// nothing when its module cannot be loaded, and every PDF is refused.
const ui::PdfEngine* pdfEngine() {
  static const ui::PdfEngine* engine = []() -> const ui::PdfEngine* {
    // Its pages' text is drawn in the application's fonts.
    ui::needGuiApplication();
    // Only ever from beside this program, never from a search of the
    // library path.
    if (moduleFolder.empty()) {
      std::fprintf(stderr, "nimbrel-pictures: no PDF engine: this program's folder is unknown\n");
      return nullptr;
    }
    const std::string path = moduleFolder + ui::kPdfModule;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      std::fprintf(stderr, "nimbrel-pictures: no PDF engine: %s\n", ::dlerror());
      return nullptr;
    }
    using Get = const ui::PdfEngine* (*)();
    auto get = reinterpret_cast<Get>(::dlsym(module, ui::kPdfEngineSymbol));
    if (!get) {
      std::fprintf(stderr, "nimbrel-pictures: no PDF engine in %s\n", path.c_str());
      return nullptr;
    }
    return get();
  }();
  return engine;
}

// A path that opens the same file again (what QtPdf takes).
QString pathOf(int fd) { return QStringLiteral("/proc/self/fd/%1").arg(fd); }

QSize boxOf(const pictures::Request& r) {
  const pictures::Bounds b = pictures::BoundsOf(r);
  return QSize(static_cast<int>(b.maxWidth), static_cast<int>(b.maxHeight));
}

std::optional<QImage> draw(const pictures::Request& r, int fd) {
  switch (r.kind) {
    case Kind::Picture:
      return ui::decodePicture(inputOf(fd), QSizeF(r.width, r.height));
    case Kind::Preview:
      return ui::decodePreview(inputOf(fd), boxOf(r));
    case Kind::Drawing:
      return ui::decodeDrawing(inputOf(fd), boxOf(r));
    case Kind::PdfPage: {
      const ui::PdfEngine* pdf = pdfEngine();
      std::optional<QImage> page;
      if (pdf) page = pdf->renderPage(pathOf(fd), static_cast<int>(r.page), boxOf(r));
      ::close(fd);
      return page;
    }
    case Kind::Thumbnailer:
      return ui::decodeThumbnailerPicture(inputOf(fd), boxOf(r).width(),
                                          static_cast<qint64>(pictures::kMaxThumbnailerPixels));
    case Kind::SharedThumbnail: {
      const QByteArray texts = QByteArray::fromStdString(r.texts);
      const qsizetype nul = texts.indexOf('\0');
      if (nul < 0) {
        ::close(fd);
        return std::nullopt;
      }
      return ui::decodeSharedThumbnail(inputOf(fd), boxOf(r).width(), texts.left(nul), texts.mid(nul + 1));
    }
    case Kind::Tile: {
      std::unique_ptr<QIODevice> file = inputOf(fd);
      if (!file) return std::nullopt;
      const QByteArray body = file->read(ui::TileImage::kMaxBytes + 1);
      ui::TileImage tile = ui::TileImage::decode(body, boxOf(r).width());
      if (tile.image.isNull()) {
        if (messagesLeft.fetch_sub(1) > 0) {
          std::fprintf(stderr, "nimbrel-pictures: tile refused: %s\n", tile.error.toLocal8Bit().constData());
        }
        return std::nullopt;
      }
      return tile.image;
    }
    case Kind::PdfPages:
      break;
  }
  ::close(fd);
  return std::nullopt;
}

bool refuse() {
  pictures::ReplyHead head;
  head.magic = pictures::kReplyMagic;
  head.status = static_cast<uint32_t>(pictures::Status::Refused);
  return !pictures::SendReply(kSocket, head, nullptr);
}

bool answer(const pictures::Request& r, int fd) {
  pictures::ReplyHead head;
  head.magic = pictures::kReplyMagic;
  head.status = static_cast<uint32_t>(pictures::Status::Drawn);
  if (r.kind == Kind::PdfPages) {
    const ui::PdfEngine* pdf = pdfEngine();
    std::optional<QList<QSizeF>> sizes;
    if (pdf) sizes = pdf->pageSizes(pathOf(fd), static_cast<int>(pictures::kMaxPdfPages));
    ::close(fd);
    if (!sizes) return refuse();
    std::vector<double> flat;
    for (const QSizeF& s : *sizes) {
      // A page without a usable size is drawn as no page at all would be.
      if (!pictures::PageSizeOK(s.width(), s.height())) return refuse();
      flat.insert(flat.end(), {s.width(), s.height()});
    }
    head.count = static_cast<uint32_t>(sizes->size());
    head.bytes = flat.size() * sizeof(double);
    return !pictures::SendReply(kSocket, head, flat.data());
  }
  std::optional<QImage> image = draw(r, fd);
  if (!image || image->isNull()) return refuse();
  if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied) {
    *image = image->convertToFormat(image->hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                             : QImage::Format_RGB32);
  }
  head.width = static_cast<uint32_t>(image->width());
  head.height = static_cast<uint32_t>(image->height());
  head.format = static_cast<uint32_t>(image->format() == QImage::Format_RGB32
                                          ? pictures::PixelFormat::Rgb32
                                          : pictures::PixelFormat::Argb32Premultiplied);
  head.bytes = uint64_t(head.width) * head.height * 4;
  // The app would refuse a bitmap past the request's bounds: none is sent.
  if (base::Error err = pictures::CheckReply(r, head)) {
    if (messagesLeft.fetch_sub(1) > 0) std::fprintf(stderr, "nimbrel-pictures: %s\n", err.text().c_str());
    return refuse();
  }
  // Rows without padding (32-bit pixels never have any).
  if (image->bytesPerLine() != static_cast<qsizetype>(head.width) * 4) return refuse();
  return !pictures::SendReply(kSocket, head, image->constBits());
}

}  // namespace

int main() {
  // A worker decodes one picture after another, each into buffers of a few
  // MB: they stay with it rather than go back to the system after each one
  // (to be faulted in again by the next, which made a page of a PDF take
  // three times as long as in a process that keeps them). Up to 32 MiB
  // free is kept; its memory limit holds whatever it keeps.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TOP_PAD, 8 * 1024 * 1024);
  // No file may grow (RLIMIT_FSIZE is 0): a write that tries fails rather
  // than ending the worker.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Never the desktop's display: bitmaps are drawn in memory.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("QT_QPA_PLATFORMTHEME");
  qunsetenv("SESSION_MANAGER");
  qInstallMessageHandler(fewMessages);
  // No GUI application yet: the first drawing or PDF page makes one
  // (pictures/gui_application.h).
  moduleFolder = programFolder();
  // From here on no network, no program, nothing written (where the kernel
  // has the filter; the app's limits hold either way).
  if (base::Error err = pictures::ConfineToReading()) {
    std::fprintf(stderr, "nimbrel-pictures: not confined: %s\n", err.text().c_str());
  }

  pictures::ReplyHead ready;
  ready.magic = pictures::kReplyMagic;
  ready.status = static_cast<uint32_t>(pictures::Status::Ready);
  if (pictures::SendReply(kSocket, ready, nullptr)) return 1;
  for (;;) {
    base::Result<pictures::Received> next = pictures::ReadRequest(kSocket);
    if (!next) {
      std::fprintf(stderr, "nimbrel-pictures: %s\n", next.error().text().c_str());
      return 1;
    }
    if (next->ended) return 0;
    messagesLeft = 5;
    if (next->fd < 0) {
      if (!refuse()) return 1;
      continue;
    }
    if (!answer(next->request, next->fd)) return 1;
  }
}
