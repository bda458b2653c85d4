// The record readers of tasks, files and a file's location metadata, as
// requests, pulls, replies and stored rows reach them. The first byte picks
// the record. Checks that a record read from any text writes JSON that reads
// back to a record writing the very same bytes, and that a failed read
// leaves the record as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/task.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Rec>
void roundTrip(std::string_view text) {
  Rec r;
  r.ID = "keep";
  if (r.UnmarshalJSON(text)) {
    check(r.ID == "keep");
    return;
  }
  std::string once = r.MarshalJSON();
  Rec back;
  check(!back.UnmarshalJSON(once));
  check(back.MarshalJSON() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::model;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip<Task>(text);
      break;
    case 1: {
      roundTrip<File>(text);
      File f;
      f.Metadata = std::string(text);
      (void)f.ParsedMetadata();
      break;
    }
    case 2: {
      FileMetadata m;
      m.Latitude = 1;
      if (m.UnmarshalJSON(text)) {
        check(m.Latitude == 1);
        break;
      }
      std::string once;
      m.AppendJSON(once);
      FileMetadata back;
      check(!back.UnmarshalJSON(once));
      std::string twice;
      back.AppendJSON(twice);
      check(twice == once);
      break;
    }
  }
  return 0;
}
