// The decoders of the 47 requests of the application service, reached the
// way a request reaches them: routed by name through the worker to the
// table's row, which decodes the payload before the ready gate. The first
// byte picks the request, the rest is its payload. The App is never
// configured, so a payload that decodes stops at the gate and nothing is
// written; "configure" itself is decoded directly (routing it would make
// folders) and what it accepts must write back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app.h"
#include "base/context.h"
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

struct Table {
  std::shared_ptr<ruvel::Worker> worker = ruvel::NewWorker({});
  std::shared_ptr<nimbrel::app::App> app = std::make_shared<nimbrel::app::App>(nimbrel::app::Options{});
  Table() { app->Attach(*worker); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table* table = new Table();  // lives for the whole run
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
  ruvel::Outcome o = table->worker->Route(nimbrel::base::Context(), name, payload);
  // Unconfigured: every request is refused, by its decoder or by the gate,
  // and none is unknown to the table.
  check(static_cast<bool>(o.Err));
  const std::string text = o.Err.text();
  check(text == "nimbrel is starting" || text.rfind("cannot read a " + name + " request: ", 0) == 0);
  return 0;
}
