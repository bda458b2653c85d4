// The pull stream: a reply body of any bytes, arriving in chunks of any
// size, split into array elements (under a small element limit, so that the
// limit is reached) and each element read as a task record, as a pull does,
// an element over the limit either ending the stream or handed on as its
// head. Checks that how the bytes are cut into chunks never changes the
// elements, the outcome or what the records read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../array_splitter.h"
#include "model/task.h"

namespace {

using nimbrel::api::internal::ArraySplitter;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Run {
  std::vector<std::string> elements;
  std::vector<size_t> oversized;  // whole sizes of the elements over the limit
  ArraySplitter::Status status = ArraySplitter::Status::kMore;
  bool empty = false;
};

Run split(std::string_view text, size_t maxElement, bool skip, size_t stopAfter, const std::vector<size_t>& chunks) {
  Run run;
  ArraySplitter s(maxElement, skip);
  size_t i = 0, k = 0;
  while (i < text.size() && run.status == ArraySplitter::Status::kMore) {
    size_t n = std::min(text.size() - i, chunks[k++ % chunks.size()]);
    run.status = s.Feed(text.substr(i, n), [&](std::string_view el) {
      run.elements.emplace_back(el);
      if (s.Oversized()) {
        check(skip && s.OversizedBytes() > maxElement);
        check(el.size() == std::min(s.OversizedBytes(), ArraySplitter::kOversizedHead));
        run.oversized.push_back(s.OversizedBytes());
      } else {
        check(el.size() <= maxElement);
      }
      nimbrel::model::Task t;
      if (!t.UnmarshalJSON(el)) t.MarshalJSON();
      return run.elements.size() < stopAfter;
    });
    i += n;
  }
  check(s.status() == run.status);
  run.empty = s.Empty();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  size_t maxElement = in.ConsumeIntegralInRange<size_t>(1, 256);
  bool skip = in.ConsumeBool();
  size_t stopAfter = in.ConsumeIntegralInRange<size_t>(1, 64);
  std::vector<size_t> chunks;
  for (int i = 0, n = in.ConsumeIntegralInRange(1, 6); i < n; ++i) chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  std::string text = in.ConsumeRemainingBytesAsString();
  Run whole = split(text, maxElement, skip, stopAfter, {text.size() + 1});
  Run pieces = split(text, maxElement, skip, stopAfter, chunks);
  check(whole.status == pieces.status);
  check(whole.elements == pieces.elements);
  check(whole.oversized == pieces.oversized);
  for (const std::string& el : whole.elements) check(!el.empty());
  // The rest of the text was consumed without a verdict: a cut is only the
  // end of the input.
  if (whole.status == ArraySplitter::Status::kMore) check(whole.empty == pieces.empty);
  return 0;
}
