// One running nimbrel per user and data folder.
//
// The first launch takes an advisory lock and listens on a local socket; a
// later launch finds the lock taken, hands its request (LaunchRequest) to the
// running instance over the socket, prints a refusal if one comes back, and
// exits. The lock is taken before the socket listens, and a headless --add
// holds it without listening at all: a later launch then waits
// (waitForInstance) until the socket answers, or until the lock comes free
// and it is the instance itself. Both live in a private folder of the user's runtime directory
// ($XDG_RUNTIME_DIR/nimbrel, mode 0700, checked to be the user's own and no
// symbolic link), and the listener serves only peers of the same user (their
// credentials are read from the socket), so no other account can drive the
// app. The names carry a digest of the data folder: two instances over two
// data folders do not meet.
//
// Wire: the launch sends one line, the request's JSON; the instance answers
// one line, the LaunchAnswer's JSON ({"ok":…,"output":[…],"errors":[…]}),
// and closes. A request line is at most kMaxRequestLine bytes, as much as
// the core takes in one request, so whatever the core could take reaches it
// and is answered in its own words: a longer one is refused by the launch
// before it is sent (and by the instance, which then reads no further); a
// peer that sends nothing readable within 5 s is dropped.
//
// Threads: main thread only (the server runs on the event loop; the sending
// side blocks its caller, which has no event loop yet).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "launch.h"

class QLocalServer;
class QLocalSocket;

namespace nimbrel::ui {

// The longest request line: 16 MiB, the core's own limit on one request.
inline constexpr qint64 kMaxRequestLine = 16 << 20;

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  // How the instance answers a request: what the sending launch prints, and
  // its exit status.
  using Reply = std::function<void(const LaunchAnswer& answer)>;
  using Handler = std::function<void(const LaunchRequest& request, Reply reply)>;

  // The private folder, made when missing; empty (with the reason) when it
  // cannot be had safely.
  static QString runtimeFolder(QString* why = nullptr);
  // The socket's and the lock's path for the data folder.
  static QString socketPath(const QString& folder, const QString& dataDir);
  static QString lockPath(const QString& folder, const QString& dataDir);

  explicit InstanceServer(QObject* parent = nullptr);
  ~InstanceServer() override;

  enum class Claim { First, Running, Failed };
  // Takes the lock for dataDir: First when this process is the instance
  // (the lock is then held until the process ends), Running when another
  // holds it. On Failed, error() says why.
  Claim claim(const QString& dataDir);
  // Listens (after a First claim); false on failure.
  bool listen();
  QString error() const { return error_; }
  QString socketPath() const { return socketPath_; }

  void setHandler(Handler handler) { handler_ = std::move(handler); }

 private:
  void onConnection();
  void onReadable(QLocalSocket* socket);

  QLocalServer* server_ = nullptr;
  Handler handler_;
  QString socketPath_;
  QString error_;
  int lockFd_ = -1;
};

// Whether something listens on the socket: a connection to it is accepted
// (and closed at once). A path too long for a socket counts as listened on,
// so that handing over says what is wrong with it.
bool instanceListening(const QString& socketPath);

// A later launch that found the lock taken waits for one of two things, up
// to waitMs: the instance listening on its socket (an app that is still
// starting), answered Running, or the lock coming free (the one that held
// it ended: a headless --add, an app that was quitting), answered First,
// the lock then held by this process as after claim(). Running with
// *listening false when the wait is over and nothing listens; Failed when the
// lock cannot be taken. Polls every pollMs; blocks its caller and needs no
// application object.
InstanceServer::Claim waitForInstance(InstanceServer& instance, const QString& dataDir, int waitMs, bool* listening,
                                      int pollMs = 100);

// Hands the request to the running instance and waits for its answer.
struct ForwardResult {
  bool delivered = false;  // the instance answered
  LaunchAnswer answer;     // its answer, when it did
  QString error;           // why it could not be delivered
};
ForwardResult forwardToInstance(const QString& socketPath, const LaunchRequest& request, int answerTimeoutMs);

// The user ID of the socket's peer, or none.
std::optional<unsigned> peerUid(qintptr socketDescriptor);

}  // namespace nimbrel::ui
