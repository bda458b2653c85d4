// The readers of the store's query and bookkeeping records (what the request
// table reads from the interface). The first byte picks the record. Checks
// that a failed read leaves the record as it was and that a record read from
// any text writes JSON that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Rec>
void roundTrip(std::string_view text, Rec start) {
  Rec r = start;
  if (r.UnmarshalJSON(text)) {
    check(r == start);
    return;
  }
  std::string once;
  r.AppendJSON(once);
  Rec back;
  check(!back.UnmarshalJSON(once));
  std::string twice;
  back.AppendJSON(twice);
  check(twice == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::store;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: roundTrip<Query>(text, Query{.Context = "Work", .Limit = 7}); break;
    case 1: roundTrip<List>(text, List{.Kind = "inbox", .Inbox = "all"}); break;
    case 2: roundTrip<FileQuery>(text, FileQuery{.Context = "Home", .Kind = "image"}); break;
    case 3: roundTrip<Box>(text, Box{.MinLat = 1, .MaxLat = 2, .MinLon = 3, .MaxLon = 4}); break;
    case 4: roundTrip<SyncProblem>(text, SyncProblem{.Table = "tasks", .ID = "a", .Attempts = 3}); break;
    case 5: roundTrip<NameCount>(text, NameCount{.Name = "n", .Open = 2}); break;
    case 6: roundTrip<Sidebar>(text, Sidebar{.Flagged = 1}); break;
    case 7: roundTrip<FileSummary>(text, FileSummary{.Count = 1, .FirstName = "a"}); break;
    case 8: roundTrip<RecentProject>(text, RecentProject{.Category = "c", .Project = "p", .UpdatedAt = 1}); break;
  }
  return 0;
}
