/*
 * Decides by a file lock which process is the instance, and carries one request and one answer
 * between a later launch and it. claim() takes the lock and must succeed before listen() opens the
 * socket. From there onConnection() admits a peer and onReadable() turns its line into a handler
 * call, whose Reply writes the answer and closes. The launching side polls with waitForInstance()
 * and then blocks in forwardToInstance(). The socket property nimbrelRead, shared by reader and
 * timeout, marks a connection whose one request is settled.
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace nimbrel::ui {

namespace {

constexpr qint64 kMaxAnswerLine = 1 << 20;
constexpr int kPeerTimeoutMs = 5000;
// The pauses alone add up to 100 * 50 ms = 5 s before forwardToInstance() gives up.
constexpr int kConnectAttempts = 100;  // 50 ms apart: the instance may still be setting up
constexpr int kConnectPauseMs = 50;

QString keyFor(const QString& dataDir) {
  const QByteArray digest =
      QCryptographicHash::hash(QDir::cleanPath(dataDir).toUtf8(), QCryptographicHash::Sha256);
  // Eight digest bytes give 16 hex digits, so the file name has a fixed length however long the
  // data folder's path is. cleanPath() first makes "/a/b/" and "/a//b" the same key.
  return QString::fromLatin1(digest.left(8).toHex());
}

// Compact JSON escapes line breaks inside strings, so the one appended here is the only one and
// marks the end of the message.
QByteArray line(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }

}  // namespace

std::optional<unsigned> peerUid(qintptr fd) {
  if (fd < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return static_cast<unsigned>(cred.uid);
}

QString InstanceServer::runtimeFolder(QString* why) {
  QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (base.isEmpty()) {
    if (why) *why = QStringLiteral("no runtime folder");
    return {};
  }
  const QString folder = base + QStringLiteral("/nimbrel");
  const QByteArray path = QFile::encodeName(folder);
  // An existing entry is accepted for now; the checks below decide whether it will do.
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = QStringLiteral("cannot make %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
  }
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link fails S_ISDIR even when it points to a
  // folder.
  if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    if (why) *why = QStringLiteral("%1 is not a folder of this user's own").arg(folder);
    return {};
  }
  // mkdir() leaves the mode of an existing folder alone: one with 0755 gives 0755 & 077 = 055 and
  // is narrowed here.
  if ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0) {
    if (why) *why = QStringLiteral("cannot make %1 private").arg(folder);
    return {};
  }
  return folder;
}

QString InstanceServer::socketPath(const QString& folder, const QString& dataDir) {
  return folder + QStringLiteral("/instance-") + keyFor(dataDir) + QStringLiteral(".sock");
}

QString InstanceServer::lockPath(const QString& folder, const QString& dataDir) {
  return folder + QStringLiteral("/instance-") + keyFor(dataDir) + QStringLiteral(".lock");
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {}

InstanceServer::~InstanceServer() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

InstanceServer::Claim InstanceServer::claim(const QString& dataDir) {
  QString why;
  const QString folder = runtimeFolder(&why);
  if (folder.isEmpty()) {
    error_ = why;
    return Claim::Failed;
  }
  // Set before the lock is tried, because after Running the caller needs the path to reach the
  // other instance.
  socketPath_ = socketPath(folder, dataDir);
  const QByteArray lock = QFile::encodeName(lockPath(folder, dataDir));
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep the
  // lock held after this process ended.
  const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = QStringLiteral("cannot open the instance lock: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return Claim::Failed;
  }
  // flock() belongs to the opened file, not to the process, so a second InstanceServer in the same
  // process gets Running too. The lock file's mere existence means nothing.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Claim::Running;
    error_ = QStringLiteral("cannot take the instance lock: %1").arg(QString::fromLocal8Bit(std::strerror(err)));
    return Claim::Failed;
  }
  lockFd_ = fd;
  return Claim::First;
}

bool InstanceServer::listen() {
  if (lockFd_ < 0) {
    error_ = QStringLiteral("the instance lock is not held");
    return false;
  }
  // Holding the lock, a socket left at the path is a dead instance's.
  QLocalServer::removeServer(socketPath_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) {
    error_ = server_->errorString();
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::onConnection);
  return true;
}

void InstanceServer::onConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    const std::optional<unsigned> uid = peerUid(socket->socketDescriptor());
    // A peer whose user cannot be determined is dropped like a foreign one. The disconnected
    // handler is not connected yet, hence the explicit deleteLater().
    if (!uid || *uid != getuid()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
    // Limits only the wait for a request; once it is read, the handler may take longer to reply.
    // With the socket as context, the timer lapses when the socket is deleted.
    QTimer::singleShot(kPeerTimeoutMs, socket, [socket] {
      if (!socket->property("nimbrelRead").toBool()) socket->abort();
    });
    // Bytes that arrived before readyRead was connected might bring no further signal.
    if (socket->bytesAvailable() > 0) onReadable(socket);
  }
}

void InstanceServer::onReadable(QLocalSocket* socket) {
  if (socket->property("nimbrelRead").toBool()) return;
  auto refuse = [socket](const QString& why) {
    socket->setProperty("nimbrelRead", true);
    socket->write(line(LaunchAnswer::refused(why).toJson()));
    socket->flush();
    socket->disconnectFromServer();
  };
  if (!socket->canReadLine()) {
    // Without a line end yet, the data stays buffered and the next readyRead looks again, until
    // the limit is passed.
    if (socket->bytesAvailable() > kMaxRequestLine) refuse(QStringLiteral("the request is too long"));
    return;
  }
  // The one extra byte tells a line of exactly the limit, line end included, from a longer one.
  const QByteArray bytes = socket->readLine(kMaxRequestLine + 1);
  if (bytes.size() > kMaxRequestLine) {
    refuse(QStringLiteral("the request is too long"));
    return;
  }
  socket->setProperty("nimbrelRead", true);
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  std::optional<LaunchRequest> request;
  if (err.error == QJsonParseError::NoError && doc.isObject()) request = LaunchRequest::fromJson(doc.object());
  if (!request) {
    refuse(QStringLiteral("unreadable request"));
    return;
  }
  // The handler may reply after the peer has gone and its socket was deleted; the reply then does
  // nothing.
  QPointer<QLocalSocket> guard(socket);
  Reply reply = [guard](const LaunchAnswer& answer) {
    if (!guard) return;
    guard->write(line(answer.toJson()));
    guard->flush();
    guard->disconnectFromServer();
  };
  if (handler_) {
    handler_(*request, std::move(reply));
  } else {
    reply(LaunchAnswer{});
  }
}

bool instanceListening(const QString& socketPath) {
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero, so one that fills sun_path exactly is already too
  // long.
  if (path.size() >= static_cast<qsizetype>(sizeof(addr.sun_path))) return true;
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return accepted;
}

InstanceServer::Claim waitForInstance(InstanceServer& instance, const QString& dataDir, int waitMs, bool* listening,
                                      int pollMs) {
  QElapsedTimer t;
  t.start();
  *listening = false;
  for (;;) {
    const InstanceServer::Claim claim = instance.claim(dataDir);
    if (claim != InstanceServer::Claim::Running) return claim;
    *listening = instanceListening(instance.socketPath());
    // Checked after the probe, so even a waitMs of 0 tries once. With 250 and a pollMs of 100, the
    // rounds fall at about 0, 100, 200 and 300 ms, and the last returns.
    if (*listening || t.elapsed() >= waitMs) return claim;
    QThread::msleep(static_cast<unsigned long>(pollMs));
  }
}

ForwardResult forwardToInstance(const QString& socketPath, const LaunchRequest& request, int answerTimeoutMs) {
  ForwardResult result;
  const QByteArray sent = line(request.toJson());
  if (sent.size() > kMaxRequestLine) {
    result.error = QStringLiteral("too much to hand to the running nimbrel at once: the request passes %1 MiB")
                       .arg(kMaxRequestLine >> 20);
    return result;
  }
  QLocalSocket socket;
  for (int i = 0; i < kConnectAttempts; ++i) {
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(1000)) break;
    // Resets the socket so that the next round can connect afresh.
    socket.abort();
    QThread::msleep(kConnectPauseMs);
  }
  if (socket.state() != QLocalSocket::ConnectedState) {
    result.error = QStringLiteral("the running nimbrel cannot be reached: %1").arg(socket.errorString());
    return result;
  }
  socket.write(sent);
  // A long request goes out in pieces as the instance reads them.
  while (socket.bytesToWrite() > 0) {
    // The timeout applies to each piece, so a long request may take longer overall as long as it
    // keeps moving.
    if (!socket.waitForBytesWritten(kPeerTimeoutMs)) {
      result.error = QStringLiteral("the running nimbrel did not take the request");
      return result;
    }
  }
  QElapsedTimer t;
  t.start();
  while (!socket.canReadLine()) {
    // An answer may come in parts that share one time limit: with 5000 ms allowed and a part
    // arriving at 1200, 3800 remain.
    const int left = answerTimeoutMs - static_cast<int>(t.elapsed());
    if (left <= 0 || !socket.waitForReadyRead(left)) {
      // A complete line in the buffer counts even though the wait failed.
      if (socket.canReadLine()) break;
      result.error = QStringLiteral("the running nimbrel did not answer");
      return result;
    }
  }
  const QJsonDocument doc = QJsonDocument::fromJson(socket.readLine(kMaxAnswerLine + 1));
  std::optional<LaunchAnswer> answer = doc.isObject() ? LaunchAnswer::fromJson(doc.object()) : std::nullopt;
  if (!answer) {
    result.error = QStringLiteral("the running nimbrel answered something unreadable");
    return result;
  }
  // A refusal is delivered too; callers must look at the answer itself.
  result.delivered = true;
  result.answer = std::move(*answer);
  return result;
}

}  // namespace nimbrel::ui
