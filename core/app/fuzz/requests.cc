// The 47 requests of the application service, reached the way a request
// reaches them: routed by name through the worker to the table's row, which
// decodes the payload and runs the handler of an App configured in testing
// mode (a database in memory, no keychain, no periodic sync, a service
// address where nothing answers). The first byte picks the request, the rest
// is its payload. "configure" itself is decoded directly (routing it would
// set the App up anew) and what it accepts must write back to text that
// reads the same.
//
// Requests that read local files by path ("files.add", "intake.files",
// "import") have every path turned into a name inside the harness's own
// folder, which holds a few small files: the fuzzer must not copy the
// machine's files around (a file such as /proc/kcore reports terabytes).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app.h"
#include "base/context.h"
#include "base/json.h"
#include "records.h"
#include "ruvel/worker.h"

namespace {

using nimbrel::app::Config;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every row of the table after "configure", in the table's order.
const char* const kRequests[] = {
    "login.sendCode", "login.verify", "login.startOver", "logout", "deleteAccount", "calendarPassword",
    "sync.now", "sync.reconnected", "sync.retryUploads", "problems", "problems.retry", "problems.discard",
    "settings.update", "tasks.list", "tasks.get", "tasks.contains", "sidebar", "projects", "suggestions",
    "placement", "events", "map.tasks", "map.files", "changes", "task.add", "task.update",
    "tasks.setCompleted", "tasks.setFlagged", "tasks.delete", "tasks.move", "tasks.copy", "rename", "undo",
    "files.forTask", "files.summaries", "files.list", "files.add", "file.rename", "files.delete",
    "file.rendition", "file.cached", "file.streamURL", "intake.text", "intake.files", "export.url", "import",
};
constexpr size_t kCount = sizeof kRequests / sizeof kRequests[0];
static_assert(kCount + 1 == 47, "the table has 47 requests");

bool readsPaths(const std::string& name) { return name == "files.add" || name == "intake.files" || name == "import"; }

// A path of the payload as a name in root: its last element, without dots
// that could climb.
std::string confined(const std::string& root, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return root + name;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The payload with every path (the members "paths" and "text", whatever
// their letter case) confined to root; other payloads as they came.
std::string confinePaths(std::string_view payload, const std::string& root) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string(payload);
  for (auto& [key, value] : doc.items()) {
    const std::string k = lower(key);
    if (k == "text" && value.is_string()) value = confined(root, value.get<std::string>());
    if (k == "paths" && value.is_array()) {
      for (auto& p : value) {
        if (p.is_string()) p = confined(root, p.get<std::string>());
      }
    }
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Table {
  std::string root;
  std::shared_ptr<ruvel::Worker> worker = ruvel::NewWorker({});
  std::shared_ptr<nimbrel::app::App> app = std::make_shared<nimbrel::app::App>(nimbrel::app::Options{});

  Table() {
    app->Attach(*worker);
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-fuzzXXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    root = tmpl + "/";
    for (const char* f : {"x.jpg", "a", "notes.txt", "export.zip"}) {
      std::FILE* out = std::fopen((root + f).c_str(), "wb");
      check(out != nullptr);
      std::fputs("fuzz", out);
      std::fclose(out);
    }
    // An empty data folder: the database lives in memory. Nothing listens
    // at port 1, so every call of the service fails at once.
    nimbrel::base::Context ctx;
    ruvel::Outcome o = worker->Route(ctx, "configure",
                                     R"({"baseURL":"http://127.0.0.1:1/api/v1","testing":true})");
    check(!o.Err);
  }
  ~Table() {
    app->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Table* table() {
  static Table* t = [] {
    auto* made = new Table();
    std::atexit([] { delete table(); });
    return made;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Table* t = table();
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pick = data[0] % (kCount + 1);
  if (pick == kCount) {
    Config cfg;
    if (ruvel::Codec<Config>::Decode(payload, &cfg)) return 0;
    auto once = ruvel::Codec<Config>::Encode(cfg);
    check(once.ok());
    Config back;
    check(!ruvel::Codec<Config>::Decode(*once, &back));
    auto twice = ruvel::Codec<Config>::Encode(back);
    check(twice.ok() && *twice == *once);
    return 0;
  }
  const std::string name = kRequests[pick];
  const std::string body = readsPaths(name) ? confinePaths(payload, t->root) : std::string(payload);
  ruvel::Outcome o = t->worker->Route(nimbrel::base::Context(), name, body);
  // Every request is known to the table, and answers either a refusal with
  // a text or a well-formed reply.
  if (o.Err) {
    const std::string text = o.Err.text();
    check(!text.empty() && text.rfind("unsupported request type", 0) != 0);
    return 0;
  }
  if (o.Result) check(nimbrel::base::ValidJSON(*o.Result));
  return 0;
}
