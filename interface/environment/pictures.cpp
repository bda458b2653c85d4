#include "environment/pictures.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QThread>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>

#include "environment/regular_file.h"

namespace nimbrel::ui {

namespace {

Q_LOGGING_CATEGORY(lcPictures, "nimbrel.pictures")

using pictures::Kind;

QMutex sharedMu;
std::shared_ptr<Pictures>& sharedSlot() {
  static std::shared_ptr<Pictures> slot;
  return slot;
}

// The most workers the app runs by default, and so the pictures' threads.
constexpr int kMostWorkers = 4;

int defaultWorkers() { return std::clamp(QThread::idealThreadCount() / 2, 2, kMostWorkers); }

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The regular file at path, opened for reading (a FIFO or a device never:
// environment/regular_file.h); -1 otherwise.
int openChecked(const QString& path) {
  QFile file;
  if (!openRegularFile(file, path)) return -1;
  const int fd = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
  return fd;
}

// Bytes the app holds, as a sealed memory file a worker can only read.
int memoryFile(const QByteArray& bytes) {
  const int fd = ::memfd_create("nimbrel-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += n;
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The bitmap of a checked answer, its pixels taken over without a copy.
QImage imageOf(pictures::Answer&& answer) {
  const auto format = static_cast<pictures::PixelFormat>(answer.head.format) == pictures::PixelFormat::Rgb32
                          ? QImage::Format_RGB32
                          : QImage::Format_ARGB32_Premultiplied;
  auto* pixels = new std::vector<uint8_t>(std::move(answer.bytes));
  return QImage(
      pixels->data(), static_cast<int>(answer.head.width), static_cast<int>(answer.head.height),
      static_cast<qsizetype>(answer.head.width) * 4, format,
      [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); }, pixels);
}

}  // namespace

Pictures::Settings Pictures::defaultSettings() {
  Settings s;
  s.limits.memoryBytes = kMemoryBytes;
  s.limits.cpuPerRequest = std::chrono::seconds(10);
  s.limits.wallPerRequest = std::chrono::seconds(15);
  s.limits.start = std::chrono::seconds(10);
  s.limits.cpuPerWorker = std::chrono::seconds(600);
  return s;
}

QString Pictures::workerProgram() {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate :
       {dir + QStringLiteral("/nimbrel-pictures"), dir + QStringLiteral("/../libexec/nimbrel/nimbrel-pictures")}) {
    const QFileInfo info(candidate);
    if (info.isFile() && info.isExecutable()) return info.canonicalFilePath();
  }
  return {};
}

std::shared_ptr<Pictures> Pictures::shared() {
  QMutexLocker lock(&sharedMu);
  std::shared_ptr<Pictures>& slot = sharedSlot();
  if (!slot) slot = std::make_shared<Pictures>();
  return slot;
}

void Pictures::setShared(std::shared_ptr<Pictures> pictures) {
  std::shared_ptr<Pictures> old;
  QMutexLocker lock(&sharedMu);
  old = std::exchange(sharedSlot(), std::move(pictures));
  lock.unlock();
}

namespace {

pictures::Workers::Options optionsOf(const Pictures::Settings& s) {
  pictures::Workers::Options o;
  o.program = (s.program.isEmpty() ? Pictures::workerProgram() : s.program).toStdString();
  o.count = s.workers > 0 ? s.workers : defaultWorkers();
  o.limits = s.limits;
  o.firstBackoff = s.firstBackoff;
  o.maxBackoff = s.maxBackoff;
  o.maxRestarts = s.maxRestarts;
  o.restartWindow = s.restartWindow;
  o.log = [](std::string_view text) { qCWarning(lcPictures).noquote() << QString::fromUtf8(text.data(), text.size()); };
  if (o.program.empty()) o.program = "nimbrel-pictures";  // fails to start, and says so
  return o;
}

}  // namespace

Pictures::Pictures(Settings settings) : workers_(optionsOf(settings)) {}

// The pool outlives every Pictures, so that the last reference to one may
// go on one of its threads.
Pictures::~Pictures() = default;

QThreadPool& Pictures::threads() {
  static QThreadPool* const pool = [] {
    auto* p = new QThreadPool;
    p->setObjectName(QStringLiteral("nimbrel.pictures"));
    p->setMaxThreadCount(kMostWorkers);
    return p;
  }();
  return *pool;
}

void Pictures::prestart() {
  run([] { shared()->workers_.Prestart(); });
}

std::optional<pictures::Answer> Pictures::ask(const pictures::Request& request, int fd) {
  base::Result<pictures::Answer> answer = workers_.Call(base::Context::Background(), request, fd);
  if (!answer) return std::nullopt;  // the pool has logged what the worker did
  return std::move(*answer);
}

std::optional<QImage> Pictures::askImage(const pictures::Request& request, int fd) {
  std::optional<pictures::Answer> answer = ask(request, fd);
  if (!answer || !answer->drawn()) return std::nullopt;
  return imageOf(std::move(*answer));
}

std::optional<QImage> Pictures::askFile(const pictures::Request& request, const QString& path) {
  const Fd fd(openChecked(path));
  if (fd.fd < 0) return std::nullopt;
  return askImage(request, fd.fd);
}

std::optional<QImage> Pictures::picture(const QString& path, QSizeF target) {
  pictures::Request r;
  r.kind = Kind::Picture;
  r.width = target.width();
  r.height = target.height();
  return askFile(r, path);
}

std::optional<QImage> Pictures::document(const QString& path, QSizeF target) {
  const Fd fd(openChecked(path));
  if (fd.fd < 0) return std::nullopt;
  char head[8] = {};
  const ssize_t n = ::pread(fd.fd, head, sizeof head, 0);
  const QString suffix = QFileInfo(path).suffix().toLower();
  pictures::Request r;
  r.width = r.height = std::clamp(std::ceil(std::max(target.width(), target.height()) - 1e-9), 1.0,
                                  double(pictures::kMaxSide));
  if ((n >= 4 && std::memcmp(head, "%PDF", 4) == 0) || suffix == u"pdf") {
    r.kind = Kind::PdfPage;
  } else if (suffix == u"svg" || suffix == u"svgz") {
    r.kind = Kind::Drawing;
  } else {
    return std::nullopt;
  }
  return askImage(r, fd.fd);
}

std::optional<QImage> Pictures::preview(const QString& path, QSize fit) {
  if (!fit.isValid() || fit.isEmpty()) return std::nullopt;
  pictures::Request r;
  r.kind = Kind::Preview;
  r.width = std::min(fit.width(), int(pictures::kMaxSide));
  r.height = std::min(fit.height(), int(pictures::kMaxSide));
  return askFile(r, path);
}

std::optional<QImage> Pictures::pdfPage(const QString& path, int page, QSize box) {
  if (page < 0 || !box.isValid() || box.isEmpty()) return std::nullopt;
  pictures::Request r;
  r.kind = Kind::PdfPage;
  r.page = static_cast<uint32_t>(page);
  r.width = std::min(box.width(), int(pictures::kMaxSide));
  r.height = std::min(box.height(), int(pictures::kMaxSide));
  return askFile(r, path);
}

std::optional<QList<QSizeF>> Pictures::pdfPages(const QString& path) {
  const Fd fd(openChecked(path));
  if (fd.fd < 0) return std::nullopt;
  pictures::Request r;
  r.kind = Kind::PdfPages;
  std::optional<pictures::Answer> answer = ask(r, fd.fd);
  if (!answer || !answer->drawn()) return std::nullopt;
  QList<QSizeF> sizes;
  sizes.reserve(answer->head.count);
  for (uint32_t i = 0; i < answer->head.count; ++i) {
    double wh[2];
    std::memcpy(wh, answer->bytes.data() + size_t(i) * 16, sizeof wh);
    if (!pictures::PageSizeOK(wh[0], wh[1])) return std::nullopt;
    sizes << QSizeF(wh[0], wh[1]);
  }
  return sizes;
}

std::optional<QImage> Pictures::thumbnailerPicture(const QString& path, int side) {
  pictures::Request r;
  r.kind = Kind::Thumbnailer;
  r.width = r.height = std::clamp(side, 1, int(pictures::kMaxSide));
  return askFile(r, path);
}

std::optional<QImage> Pictures::sharedThumbnail(const QString& path, int maxSide, const QByteArray& uri,
                                                qint64 mtime) {
  pictures::Request r;
  r.kind = Kind::SharedThumbnail;
  r.width = r.height = std::clamp(maxSide, 1, int(pictures::kMaxSide));
  r.texts = (uri + '\0' + QByteArray::number(mtime)).toStdString();
  if (r.texts.size() > pictures::kMaxTextBytes) return std::nullopt;
  return askFile(r, path);
}

std::optional<QImage> Pictures::tile(const QByteArray& body, int side, QString* why) {
  auto refused = [why](const QString& reason) -> std::optional<QImage> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  if (body.size() > pictures::kMaxTileBytes) {
    return refused(QStringLiteral("a tile of more than %1 bytes").arg(pictures::kMaxTileBytes));
  }
  const QByteArray head = body.left(16);
  if (pictures::TileFormatOf(std::string_view(head.constData(), static_cast<size_t>(head.size()))).empty()) {
    return refused(QStringLiteral("no image in a format tile servers send"));
  }
  const Fd fd(memoryFile(body));
  if (fd.fd < 0) return refused(QStringLiteral("no memory for it"));
  pictures::Request r;
  r.kind = Kind::Tile;
  r.width = r.height = std::clamp(side, 1, int(pictures::kMaxTileSide));
  std::optional<QImage> image = askImage(r, fd.fd);
  if (!image) return refused(QStringLiteral("an image the picture worker could not draw as a tile"));
  return image;
}

}  // namespace nimbrel::ui
