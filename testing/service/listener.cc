// The listener: routes to the handlers, the entry every request goes
// through, the data folder, and starting and stopping.
#include "service_impl.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/file.h"

namespace nimbrel::testservice {

// Logs the request, takes the fault for its endpoint and passes both in a Call to the handler for
// that group of endpoints. The reader is null for routes registered without one (GET and DELETE);
// the handlers read the body themselves when there is one.
void Service::Impl::Serve(Endpoint ep, const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader* reader) {
  Call c{ep, req, res, reader, 0, std::nullopt};
  c.seq = LogBegin(ep, req);
  // The service never compresses its replies: drop the offer (it is in the
  // log) so the server library does not gzip bodies on its own.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  // Taken once per request and kept in the Call, so the body reading, the waits and the reply
  // shaping all act on the same fault.
  c.fault = TakeFault(ep);
  try {
    switch (ep) {
      case Endpoint::kRequestEmail:
      case Endpoint::kRequestToken:
      case Endpoint::kRefreshToken:
      case Endpoint::kCalendarPassword:
      case Endpoint::kLogout:
      case Endpoint::kDeleteAccount:
        return ServeAuth(c);
      case Endpoint::kTasksAll:
      case Endpoint::kTasksAfter:
      case Endpoint::kFilesAll:
      case Endpoint::kFilesAfter:
        return ServePull(c);
      case Endpoint::kTasksUpsert:
      case Endpoint::kTaskUpsert:
      case Endpoint::kFileUpdate:
        return ServeJSONWrite(c);
      case Endpoint::kFileAdd:
        return ServeFileAdd(c);
      case Endpoint::kDownloadToken:
        return ServeDownloadToken(c);
      case Endpoint::kDownload:
        return ServeDownload(c);
      case Endpoint::kExportToken:
        return ServeExportToken(c);
      case Endpoint::kExportDownload:
        return ServeExportDownload(c);
      case Endpoint::kImportUpload:
        return ServeImport(c);
      case Endpoint::kAny:
      case Endpoint::kUnknown:
        break;
    }
    // With limit 0, ReadBody takes the whole body off the connection and logs its size but keeps
    // no bytes. Its result is ignored, since an unknown path gets the same answer whether or not
    // the body could be read.
    if (c.reader != nullptr) {
      int status;
      std::string ignored;
      ReadBody(c, 0, &ignored, &status);
    }
    if (Intercept(c)) return;
    Reply(c, 404, "404 page not found");
  } catch (const std::exception& e) {
    // Nothing may escape into the server; a fault of the stand-in is a 500.
    c.res = httplib::Response();
    // The response was replaced just above, so headers or a content provider set before the throw
    // cannot mix with this 500.
    c.res.status = 500;
    c.res.set_content(std::string("internal error: ") + e.what(), kText);
  }
}

// Only makes up a name; no file is created. The counter steps atomically, so concurrent uploads
// get different paths: prefix "f" with the counter at 7 gives "<dataDir>/f7.bin". Start sets
// dataDir before it accepts requests.
std::string Service::Impl::NewDataPath(const char* prefix) {
  return dataDir + "/" + prefix + std::to_string(nextData.fetch_add(1)) + ".bin";
}

// The library tries patterns of a method in the order they were added, so the ".*" routes must
// stay last or they would swallow the specific ones. Groups in parentheses are the path pieces the
// handlers pick up.
void Service::Impl::Routes(httplib::Server& s) {
  auto get = [&](const char* pattern, Endpoint ep) {
    s.Get(pattern, [this, ep](const httplib::Request& q, httplib::Response& r) { Serve(ep, q, r, nullptr); });
  };
  // Taking a content reader makes the library leave the body unread until a handler asks for it,
  // which lets uploads stream and lets a fault cut the request midway. The reader lives only for
  // the duration of the call.
  auto post = [&](const char* pattern, Endpoint ep) {
    s.Post(pattern, [this, ep](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
      Serve(ep, q, r, &rd);
    });
  };
  post("/api/v1/auth/requestemail", Endpoint::kRequestEmail);
  post("/api/v1/auth/requesttoken", Endpoint::kRequestToken);
  post("/api/v1/auth/refreshtoken", Endpoint::kRefreshToken);
  post("/api/v1/auth/get/caltoken", Endpoint::kCalendarPassword);
  post("/api/v1/auth/logout", Endpoint::kLogout);
  post("/api/v1/auth/deleteaccount", Endpoint::kDeleteAccount);
  get("/api/v1/tasks/get/all", Endpoint::kTasksAll);
  get("/api/v1/tasks/get/aftertimestamp/([^/]+)", Endpoint::kTasksAfter);
  get("/api/v1/files/get/all", Endpoint::kFilesAll);
  get("/api/v1/files/get/aftertimestamp/([^/]+)", Endpoint::kFilesAfter);
  post("/api/v1/tasks/upsert", Endpoint::kTasksUpsert);
  post("/api/v1/task/upsert", Endpoint::kTaskUpsert);
  s.Put("/api/v1/file/update",
        [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
          Serve(Endpoint::kFileUpdate, q, r, &rd);
        });
  post("/api/v1/file/add", Endpoint::kFileAdd);
  get("/api/v1/file/downloadtoken", Endpoint::kDownloadToken);
  get("/api/v1/file/download/([^/]+)/([^/]+)/([^/]+)", Endpoint::kDownload);
  get("/api/v1/export/token", Endpoint::kExportToken);
  get("/api/v1/export/download/([^/]+)", Endpoint::kExportDownload);
  post("/api/v1/import/upload", Endpoint::kImportUpload);
  // Everything else.
  get(".*", Endpoint::kUnknown);
  post(".*", Endpoint::kUnknown);
  s.Put(".*", [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
    Serve(Endpoint::kUnknown, q, r, &rd);
  });
  s.Patch(".*", [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
    Serve(Endpoint::kUnknown, q, r, &rd);
  });
  s.Delete(".*", [this](const httplib::Request& q, httplib::Response& r) {
    Serve(Endpoint::kUnknown, q, r, nullptr);
  });
  // The library calls the logger once a response has been handled, which closes the entry that
  // LogBegin opened.
  s.set_logger([this](const httplib::Request& q, const httplib::Response& r) { LogDone(q, r); });
}

// Starting a running service succeeds and changes nothing. The data folder and the kept state come
// before the socket, so no request can arrive ahead of them.
Error Service::Impl::Start() {
  std::lock_guard<std::mutex> l(lifeMu);
  if (server) return Error();
  if (Error err = EnsureDataDirLocked()) return err;
  if (Error err = KeepLocked()) return err;
  {
    std::lock_guard<std::mutex> dl(mu);
    // StopLocked leaves the flag set, so a restart has to clear it before the first request.
    stopping_ = false;
  }
  auto s = std::make_unique<Listener>();
  // At least four workers, since a connection held by a fault occupies one: asking for 1 still
  // gives 4.
  const size_t threads = std::max<size_t>(opt.threads, 4);
  s->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  Routes(*s);
  // Stopping does not clear port, so a restart asks for the same one. With opt.port 0 the first
  // start may get 40123, and the next start then binds 40123 again.
  int want = port != 0 ? port : opt.port;
  int got = -1;
  if (want == 0) {
    got = s->bind_to_any_port(opt.host);
  } else if (s->bind_to_port(opt.host, want)) {
    got = want;
  }
  // Covers both ways of binding, as got stays -1 when the wanted port is taken. Neither the thread
  // nor server is set yet, so there is nothing to undo.
  if (got <= 0) return Errorf("cannot listen on %s port %d", opt.host, want);
  port = got;
  Listener* raw = s.get();
  // The thread holds a plain pointer because the unique_ptr is moved below. The object itself
  // stays put, and StopLocked joins the thread before freeing it.
  listener = std::thread([raw] { raw->listen_after_bind(); });
  // Stop() only reaches a server whose accept loop runs.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!raw->is_running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stored before the check, because StopLocked returns at once while server is null.
  server = std::move(s);
  if (!server->is_running()) {
    StopLocked();
    return Error::New("the listener did not start");
  }
  return Error();
}

// Makes the data folder on first use. REQUIRES: lifeMu held.
Error Service::Impl::EnsureDataDirLocked() {
  // The folder is chosen once and used again by later starts.
  if (!dataDir.empty()) return Error();
  if (!opt.dataDir.empty()) {
    if (Error err = base::MkdirAll(opt.dataDir, 0700)) return err;
    dataDir = opt.dataDir;
    return Error();
  }
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X's in place, so pattern
  // holds the real path afterwards.
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/nimbrel-testservice-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return Errorf("cannot make a data folder: %s", base::ErrnoText(errno));
  dataDir = pattern;
  ownDataDir = true;
  return Error();
}

// REQUIRES: lifeMu held. The order matters: waiting handlers are woken and connections closed
// before the join, because the listening thread returns only after its workers have finished. The
// server is freed last, when no thread uses it.
void Service::Impl::StopLocked() {
  if (!server) return;
  {
    // Setting the flag and notifying under mu means a thread that tests the flag under mu and then
    // waits on cv cannot miss the wake-up.
    std::lock_guard<std::mutex> dl(mu);
    stopping_ = true;
    cv.notify_all();
  }
  server->stop();
  server->CloseConnections();
  if (listener.joinable()) listener.join();
  server.reset();
}

// May be called repeatedly; a second call finds no server and does nothing.
void Service::Impl::Stop() {
  std::lock_guard<std::mutex> l(lifeMu);
  StopLocked();
}

}  // namespace nimbrel::testservice
