// The core end to end: one scenario per area, through the C entry points of
// libnimbrel-core.so (and a second core in a child process, as another
// computer on the same account) against the local stand-in of the service.
//
// The test runs inside a throw-away keyring (scripts/with-secret-service):
// the first device then keeps its session in the Secret Service as the app
// does. Run by hand outside one, it keeps nothing ("testing": true) and the
// checks that need a kept session are skipped.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "device.h"
#include "testservice/testservice.h"

namespace nimbrel::e2e {
namespace {

using testservice::Endpoint;
using testservice::Fault;

bool keyring() { return std::getenv("NIMBREL_THROWAWAY_KEYRING") != nullptr; }

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Every file below dir (recursively) whose name is name.
std::vector<std::string> filesNamed(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (std::string& p : filesNamed(path, name)) out.push_back(std::move(p));
    } else if (name.empty() || n == name) {
      out.push_back(path);
    }
  }
  ::closedir(d);
  return out;
}

// Whether a JPEG decoder reads the whole picture.
bool decodes(const std::string& path) {
  struct Err {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
  } err;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&info, &r, 1);
  }
  jpeg_finish_decompress(&info);
  const bool ok = !info.progressive_mode && info.output_width > 0;
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return ok;
}

// Port 9 of the loopback is the machine's, not this test's: other programs
// (other tests running at the same time, pointed at it as an address where
// nothing answers) may connect while the test listens. The process that
// holds the client end of the accepted connection whose client port is
// port, or -1 when none does any more.
pid_t loopbackClientOwner(uint16_t port) {
  char local[32];
  // The kernel prints an address as the number its bytes make in memory.
  std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, from, to, st, queues, timer, retransmits, uid, timeout, node;
    in >> slot >> from >> to >> st >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (from == local && to.size() > 5 && to.substr(to.size() - 5) == ":0009" && node != "0") {
      inode = node;
      break;
    }
  }
  if (inode.empty()) return -1;
  const std::string target = "socket:[" + inode + "]";
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return -1;
  pid_t owner = -1;
  while (dirent* e = ::readdir(procs)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) continue;
    while (dirent* f = ::readdir(d)) {
      char link[64];
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) owner = pid;
    }
    ::closedir(d);
    if (owner != -1) break;
  }
  ::closedir(procs);
  return owner;
}

// Whether pid is this process or one it started (the core's worker).
bool ofThisProcess(pid_t pid) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ::getpid()) return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    pid_t parent = 0;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::atoi(line.c_str() + 5));
    }
    pid = parent;
  }
  return false;
}

class E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new testservice::Service();
    ASSERT_FALSE(svc_->Start());
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override { svc_->ClearFaults(); }
  void TearDown() override {
    // A session kept in the keychain would follow the next scenario.
    if (core_) core_->Send("logout", "{}");
    core_.reset();
    svc_->ClearFaults();
  }

  // The folders and the service of a device named name.
  json config(const std::string& name, bool testing) {
    return json{{"dataDir", dir_.Path(name + "/data")},
                {"cacheDir", dir_.Path(name + "/cache")},
                {"baseURL", svc_->BaseURL()},
                {"testing", testing}};
  }

  // This process's core, configured as the app configures it (keeping its
  // session when a throw-away keyring is at hand).
  CoreDevice& startCore(const std::string& name = "a") {
    core_ = std::make_unique<CoreDevice>();
    json state = core_->Ok("configure", config(name, !keyring()));
    EXPECT_EQ(state["ready"], true);
    return *core_;
  }
  void restartCore(const std::string& name = "a") {
    core_.reset();
    startCore(name);
  }

  // Another computer: the program, keeping nothing.
  std::unique_ptr<ProgramDevice> startOther(const std::string& name) {
    auto d = std::make_unique<ProgramDevice>(NIMBREL_CORE_PROGRAM, dir_.Path(name + ".stderr"));
    json state = d->Ok("configure", config(name, true));
    EXPECT_EQ(state["ready"], true);
    return d;
  }

  static void signIn(Device& d, const std::string& email) {
    d.Ok("login.sendCode", json{{"text", email}});
    std::optional<std::string> code = svc_->LastCode(email);
    ASSERT_TRUE(code);
    d.Ok("login.verify", json{{"text", *code}});
    ASSERT_EQ(d.State()["auth"]["loggedIn"], true) << d.State().dump();
  }

  static json task(Device& d, const std::string& id) {
    json got = d.Ok("tasks.get", json{{"ids", {id}}});
    return got.is_array() && got.size() == 1 ? got[0] : json();
  }

  // Every bearer token the service has seen in a request.
  static std::set<std::string> sessionTokens() {
    std::set<std::string> out;
    for (const auto& r : svc_->Requests()) {
      std::string h = r.Header("Authorization");
      if (h.rfind("Bearer ", 0) == 0) out.insert(h.substr(7));
    }
    return out;
  }

  static testservice::Service* svc_;
  base::testing::TempDir dir_{"e2e"};
  std::unique_ptr<CoreDevice> core_;
};

testservice::Service* E2E::svc_ = nullptr;

TEST_F(E2E, SignInByCode) {
  CoreDevice& a = startCore();
  json auth = a.State()["auth"];
  EXPECT_EQ(auth["loggedIn"], false);
  EXPECT_EQ(auth["step"], "email");

  a.Ok("login.sendCode", json{{"text", " Ann@Example.com "}});
  auth = a.State()["auth"];
  EXPECT_EQ(auth["step"], "code");
  EXPECT_EQ(auth["codeEmail"], "ann@example.com");
  std::string code = *svc_->LastCode("ann@example.com");
  std::string wrong = code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  a.Ok("login.verify", json{{"text", wrong}});
  auth = a.State()["auth"];
  EXPECT_EQ(auth["loggedIn"], false);
  EXPECT_EQ(auth["error"], "That code didn't work. Check the latest email and try again.");

  // The code sent last still works: a wrong try does not burn it at once.
  a.Ok("login.verify", json{{"text", code}});
  json state = a.State();
  EXPECT_EQ(state["auth"]["loggedIn"], true);
  EXPECT_EQ(state["auth"]["email"], "ann@example.com");
  EXPECT_EQ(state["dataAccount"], "ann@example.com");
  EXPECT_TRUE(svc_->HasAccount("ann@example.com"));

  if (!keyring()) GTEST_SKIP() << "no throw-away keyring: the session is not kept";
  // The session is kept: a restarted core is still signed in, and syncs.
  restartCore();
  CoreDevice& again = *core_;
  state = again.State();
  EXPECT_EQ(state["auth"]["loggedIn"], true);
  EXPECT_EQ(state["auth"]["email"], "ann@example.com");
  EXPECT_TRUE(Device::WaitFor([&] { return again.State()["sync"]["lastSyncedAt"].get<int64_t>() > 0; }));
}

TEST_F(E2E, AddAndEditTasksReachTheService) {
  CoreDevice& a = startCore();
  signIn(a, "bo@example.com");
  json added = a.Ok("task.add", json{{"name", "Buy milk"}, {"placement", {{"context", "Home"}}},
                                     {"fields", {{"notes", "two litres"}}}});
  const std::string id = added["task"]["id"];
  json other = a.Ok("task.add", json{{"name", "Throw away"}});
  const std::string otherID = other["task"]["id"];

  json t = task(a, id);
  t["name"] = "Buy oat milk";
  a.Ok("task.update", t);
  json flag = a.Ok("tasks.setFlagged", json{{"ids", {id}}, {"value", true}});
  EXPECT_EQ(flag["name"], "Flag");
  a.Ok("tasks.delete", json{{"ids", {otherID}}});
  EXPECT_GE(a.State()["revision"].get<int64_t>(), 4);

  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] {
    auto s = svc_->Task("bo@example.com", id);
    auto gone = svc_->Task("bo@example.com", otherID);
    return s && (*s)["name"] == "Buy oat milk" && (*s)["flagged"] == true && (*s)["notes"] == "two litres" &&
           gone && (*gone)["deleted"] == true;
  })) << svc_->Tasks("bo@example.com").dump();
  EXPECT_TRUE(Device::WaitFor([&] { return a.State()["pending"] == 0; }));

  // Undo is an edit like any other: it syncs too.
  a.Ok("undo", json{{"id", flag["id"]}});
  EXPECT_EQ(task(a, id)["flagged"], false);
  a.Ok("sync.now");
  EXPECT_TRUE(Device::WaitFor([&] { return (*svc_->Task("bo@example.com", id))["flagged"] == false; }));
}

TEST_F(E2E, AnotherDevicesEditArrives) {
  CoreDevice& a = startCore();
  signIn(a, "cy@example.com");
  const std::string id = a.Ok("task.add", json{{"name", "Plan holiday"}})["task"]["id"];
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return svc_->Task("cy@example.com", id).has_value(); }));
  // Read before the other device writes: a sync of this device's own may bring the edit in before
  // the explicit one below, and the revision must still show that it arrived.
  const int64_t before = a.State()["revision"];

  auto b = startOther("b");
  signIn(*b, "cy@example.com");
  b->Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return task(*b, id)["name"] == "Plan holiday"; }));
  json t = task(*b, id);
  t["name"] = "Plan holiday in May";
  t["notes"] = "edited on the other computer";
  b->Ok("task.update", t);
  b->Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return (*svc_->Task("cy@example.com", id))["name"] == "Plan holiday in May"; }));

  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return task(a, id)["name"] == "Plan holiday in May"; }));
  EXPECT_EQ(task(a, id)["notes"], "edited on the other computer");
  EXPECT_GT(a.State()["revision"].get<int64_t>(), before);
  EXPECT_EQ(a.State()["pending"], 0);
}

TEST_F(E2E, AFileAttachedHereOpensOnTheOtherDevice) {
  CoreDevice& a = startCore();
  signIn(a, "di@example.com");
  const std::string id = a.Ok("task.add", json{{"name", "Holiday photos"}})["task"]["id"];
  const std::string photo = dir_.Path("beach.jpg"), clip = dir_.Path("waves.mp4");
  const std::string photoBytes = randomBytes(200'000, 1), clipBytes = randomBytes(120'000, 2);
  std::ofstream(photo, std::ios::binary) << photoBytes;
  std::ofstream(clip, std::ios::binary) << clipBytes;
  json added = a.Ok("files.add", json{{"taskID", id}, {"paths", {photo, clip}}});
  EXPECT_FALSE(added.contains("problems")) << added.dump();
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] {
    json files = svc_->Files("di@example.com");
    return files.size() == 2 && !files[0].value("hash", "").empty() && !files[1].value("hash", "").empty();
  }));
  // Uploaded: the local rows carry the service's hash and the copies moved
  // into the cache.
  ASSERT_TRUE(Device::WaitFor([&] {
    json files = a.Ok("files.forTask", json{{"text", id}});
    return files.size() == 2 && files[0]["hash"] != "" && files[1]["hash"] != "" &&
           !files[0].contains("pendingUploadPath") && !files[1].contains("pendingUploadPath");
  }));
  json here = a.Ok("files.forTask", json{{"text", id}});
  const std::string photoID = here[0]["name"] == "beach.jpg" ? here[0]["id"] : here[1]["id"];
  const std::string clipID = here[0]["name"] == "beach.jpg" ? here[1]["id"] : here[0]["id"];
  EXPECT_EQ(Slurp(a.Ok("file.cached", json{{"id", photoID}})["path"]), photoBytes);

  auto b = startOther("b");
  signIn(*b, "di@example.com");
  b->Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return b->Ok("files.forTask", json{{"text", id}}).size() == 2; }));
  EXPECT_EQ(b->Ok("file.cached", json{{"id", photoID}})["path"], "");  // not here yet
  json fetched = b->Ok("file.rendition", json{{"id", photoID}, {"kind", ""}});
  EXPECT_EQ(Slurp(fetched["path"]), photoBytes);
  EXPECT_EQ(b->Ok("file.cached", json{{"id", photoID}})["path"], fetched["path"]);

  // The video streams from the service through a download token, never
  // through an address that holds the session.
  std::string url = b->Ok("file.streamURL", json{{"text", clipID}})["text"];
  EXPECT_EQ(url.rfind(svc_->BaseURL() + "/file/download/", 0), 0u) << url;
  EXPECT_NE(url.find("/webvideo/"), std::string::npos) << url;
  for (const std::string& token : sessionTokens()) EXPECT_EQ(url.find(token), std::string::npos);
  const std::string streamed = dir_.Path("streamed.mp4");
  ASSERT_TRUE(Download(url, streamed));
  EXPECT_EQ(Slurp(streamed), clipBytes);
  b.reset();

  // A service without download tokens: the rendition comes into the cache
  // and its local address is handed out instead; neither the reply nor the
  // core's log holds the session.
  Fault noTokens;
  noTokens.status = 404;
  noTokens.body = "404 page not found";
  svc_->SetFault(Endpoint::kDownloadToken, noTokens);
  auto c = startOther("c");
  signIn(*c, "di@example.com");
  c->Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return c->Ok("files.forTask", json{{"text", id}}).size() == 2; }));
  const std::string local = c->Call("file.streamURL", json{{"text", clipID}});
  json reply = json::parse(local);
  ASSERT_TRUE(reply.contains("p")) << local;
  std::string address = reply["p"]["text"];
  ASSERT_EQ(address.rfind("file://", 0), 0u) << address;
  EXPECT_EQ(Slurp(address.substr(7)), clipBytes);
  EXPECT_NE(address.find("video.mp4"), std::string::npos) << address;  // the "webvideo" rendition
  c.reset();
  const std::string log = Slurp(dir_.Path("c.stderr"));
  for (const std::string& token : sessionTokens()) {
    EXPECT_EQ(local.find(token), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("file/download"), std::string::npos) << log;
}

TEST_F(E2E, ARefusedTaskIsASyncProblemUntilRetriedOrDiscarded) {
  CoreDevice& a = startCore();
  signIn(a, "ed@example.com");
  // Once the sign-in's first run is over, nothing runs until an edit asks
  // for a run 2 s later: the refusal is in place well before.
  auto quiet = [&] {
    json sync = a.State()["sync"];
    return sync["state"] == "idle" && sync["lastSyncedAt"].get<int64_t>() > 0 && a.State()["pending"] == 0;
  };
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor(quiet));
  const std::string id = a.Ok("task.add", json{{"name", "Forbidden name"}})["task"]["id"];
  Fault refuse;
  refuse.status = 200;
  refuse.contentType = "application/json";
  refuse.body = json::array({json{{"id", id}, {"status", 400}, {"error", "names like that are not allowed"}}}).dump();
  svc_->SetFault(Endpoint::kTasksUpsert, refuse);
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return a.State()["problems"] == 1; })) << a.State().dump();
  json problems = a.Ok("problems", json::object());
  ASSERT_TRUE(problems.is_array());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].dump(), json({{"table", "tasks"},
                                      {"id", id},
                                      {"name", "Forbidden name"},
                                      {"error", "names like that are not allowed"},
                                      {"attempts", 1},
                                      {"blocked", true}})
                                    .dump());
  EXPECT_FALSE(svc_->Task("ed@example.com", id).has_value());

  // Retried once the service takes it: sent at once, no problem left.
  svc_->ClearFaults();
  a.Ok("problems.retry", json{{"items", problems}});
  ASSERT_TRUE(Device::WaitFor([&] { return svc_->Task("ed@example.com", id).has_value(); }));
  EXPECT_TRUE(Device::WaitFor([&] { return a.State()["problems"] == 0 && a.State()["pending"] == 0; }));
  EXPECT_TRUE(a.Ok("problems").is_null());

  // Refused again after an edit, then discarded: the last synced copy comes
  // back.
  ASSERT_TRUE(Device::WaitFor(quiet));
  json t = task(a, id);
  t["name"] = "Forbidden again";
  a.Ok("task.update", t);
  svc_->SetFault(Endpoint::kTasksUpsert, refuse);
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return a.State()["problems"] == 1; }));
  a.Ok("problems.discard", a.Ok("problems")[0]);
  EXPECT_EQ(task(a, id)["name"], "Forbidden name");
  EXPECT_TRUE(Device::WaitFor([&] { return a.State()["problems"] == 0 && a.State()["pending"] == 0; }));
}

TEST_F(E2E, ExportThenImport) {
  CoreDevice& a = startCore();
  signIn(a, "fay@example.com");
  const std::string id = a.Ok("task.add", json{{"name", "Exported one"}})["task"]["id"];
  a.Ok("task.add", json{{"name", "Exported two"}});
  // Two attached files: the export carries their bytes too.
  const std::map<std::string, std::string> attached = {{"notes.txt", "first file's words"},
                                                       {"scan.pdf", std::string("%PDF-1.4\0\x01\xff", 11)}};
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : attached) {
    paths.push_back(dir_.Path(name));
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }
  a.Ok("files.add", json{{"taskID", id}, {"paths", paths}});
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] {
    return svc_->Tasks("fay@example.com").size() == 2 && svc_->Files("fay@example.com").size() == 2 &&
           a.State()["pending"] == 0;
  }));
  const std::string url = a.Ok("export.url")["text"];
  const std::string archive = dir_.Path("export.zip");
  ASSERT_TRUE(Download(url, archive)) << url;

  // Another, fresh account takes the archive in: the tasks and both files
  // come back through it.
  a.Ok("logout");
  signIn(a, "gus@example.com");
  EXPECT_EQ(a.Ok("tasks.list")["total"], 0);
  EXPECT_NE(a.Call("import", json{{"text", dir_.Path("missing.zip")}}).find("\"c\":\"refused\""), std::string::npos);
  a.Ok("import", json{{"text", archive}});
  ASSERT_TRUE(Device::WaitFor([&] { return a.Ok("tasks.list")["total"] == 2; }));
  std::set<std::string> names;
  const json list = a.Ok("tasks.list");
  for (const json& t : list["tasks"]) names.insert(t["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"Exported one", "Exported two"}));
  EXPECT_EQ(svc_->Tasks("gus@example.com").size(), 2u);
  ASSERT_TRUE(Device::WaitFor([&] { return a.Ok("files.forTask", json{{"text", id}}).size() == 2; }));
  std::map<std::string, std::string> back;
  for (const json& f : a.Ok("files.forTask", json{{"text", id}})) {
    json fetched = a.Ok("file.rendition", json{{"id", f["id"]}, {"kind", ""}});
    back[f["name"]] = Slurp(fetched["path"]);
  }
  EXPECT_EQ(back, attached);
}

TEST_F(E2E, LogoutWipesTheLocalData) {
  CoreDevice& a = startCore();
  signIn(a, "hal@example.com");
  const std::string id = a.Ok("task.add", json{{"name", "Private"}})["task"]["id"];
  const std::string note = dir_.Path("note.txt");
  std::ofstream(note) << "secret";
  a.Ok("files.add", json{{"taskID", id}, {"paths", {note}}});
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] {
    json files = a.Ok("files.forTask", json{{"text", id}});
    return files.size() == 1 && files[0]["hash"] != "";
  }));
  EXPECT_FALSE(filesNamed(dir_.Path("a/cache/files"), "note.txt").empty());

  a.Ok("logout");
  json state = a.State();
  EXPECT_EQ(state["auth"]["loggedIn"], false);
  EXPECT_FALSE(state.contains("dataAccount"));
  EXPECT_EQ(state["wiping"], false);
  EXPECT_EQ(a.Ok("tasks.list")["total"], 0);
  EXPECT_EQ(a.Ok("files.list")["total"], 0);
  EXPECT_TRUE(filesNamed(dir_.Path("a/cache/files"), "").empty());
  EXPECT_TRUE(filesNamed(dir_.Path("a/data/Uploads"), "").empty());
  EXPECT_TRUE(svc_->Task("hal@example.com", id).has_value());  // the account keeps it

  if (!keyring()) return;
  restartCore();
  EXPECT_EQ(core_->State()["auth"]["loggedIn"], false);
}

TEST_F(E2E, DemoModeFillsItselfAndNeverDialsOut) {
  // Demo mode points the client at 127.0.0.1:9; when this test can listen
  // there, it also sees that nothing connects.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool listening =
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 16) == 0;

  core_ = std::make_unique<CoreDevice>();
  CoreDevice& a = *core_;
  json demo = config("demo", false);
  demo["demoTasks"] = 5000;
  json state = a.Ok("configure", demo);
  EXPECT_EQ(state["demo"], true);
  EXPECT_EQ(state["auth"]["loggedIn"], true);
  EXPECT_EQ(state["auth"]["email"], "demo@example.com");
  struct stat st;
  EXPECT_EQ(::stat(dir_.Path("demo/data/nimbrel-demo.sqlite").c_str(), &st), 0);
  EXPECT_NE(::stat(dir_.Path("demo/data/nimbrel.sqlite").c_str(), &st), 0);

  EXPECT_EQ(a.Ok("tasks.list", json{{"limit", 1}})["total"], 5000);
  EXPECT_EQ(a.Ok("files.list", json{{"limit", 1}})["total"], 1667);  // every third task
  json first = task(a, "demo-00000003");
  EXPECT_EQ(first["name"], "Demo task 3 about reading");
  EXPECT_EQ(a.Ok("files.forTask", json{{"text", "demo-00000003"}})[0]["name"], "doc-3.pdf");
  // The pictures, there once "configure" answered: the newest 400 photos,
  // each a JPEG a decoder reads.
  ASSERT_EQ(filesNamed(dir_.Path("demo/cache/files"), "image.jpg").size(), 400u);
  std::vector<std::string> pictures = filesNamed(dir_.Path("demo/cache/files"), "image.jpg");
  for (const std::string& p : pictures) EXPECT_TRUE(decodes(p)) << p;
  EXPECT_FALSE(a.Ok("file.cached", json{{"id", "demofile-00004998"}, {"kind", "jpeglowres"}})["path"] == "");

  // Syncing ends offline at once: the demo session is never sent.
  a.Ok("sync.now");
  ASSERT_TRUE(Device::WaitFor([&] { return a.State()["sync"]["state"] == "offline"; })) << a.State().dump();
  EXPECT_EQ(a.State()["pending"], 0);
  if (listening) {
    // Every connection waiting is looked at: one from another program is
    // not this core's; one whose client is gone can no longer be told apart
    // and counts against the core.
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int conn = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
      if (conn < 0) break;
      const pid_t owner = loopbackClientOwner(ntohs(peer.sin_port));
      ::close(conn);
      EXPECT_TRUE(owner != -1 && !ofThisProcess(owner))
          << "demo mode dialled out (client port " << ntohs(peer.sin_port) << ", process " << owner << ")";
    }
  }
  ::close(listener);

  // A second configuration of the same folders adds nothing and draws only
  // the picture that went missing, before it answers.
  struct stat before;
  ASSERT_EQ(::stat(pictures[0].c_str(), &before), 0);
  EXPECT_EQ(a.Ok("configure", demo)["revision"], a.State()["revision"]);
  core_.reset();
  ASSERT_EQ(::unlink(pictures[1].c_str()), 0);
  core_ = std::make_unique<CoreDevice>();
  core_->Ok("configure", demo);
  EXPECT_EQ(core_->Ok("tasks.list", json{{"limit", 1}})["total"], 5000);
  EXPECT_EQ(core_->Ok("files.list", json{{"limit", 1}})["total"], 1667);
  struct stat after;
  ASSERT_EQ(::stat(pictures[0].c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(decodes(pictures[1])) << pictures[1];
  EXPECT_EQ(filesNamed(dir_.Path("demo/cache/files"), "image.jpg").size(), 400u);
  core_.reset();  // the demo session is never logged out of
}

}  // namespace
}  // namespace nimbrel::e2e
