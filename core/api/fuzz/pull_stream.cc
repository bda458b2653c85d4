// The pull stream: a reply body of any bytes, arriving in chunks of any
// size, split into array elements (under a small element limit, so that the
// limit is reached) and each element read as a task record, as a pull does.
// Checks that how the bytes are cut into chunks never changes the elements,
// the outcome or what the records read.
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
  ArraySplitter::Status status = ArraySplitter::Status::kMore;
  bool empty = false;
};

Run split(std::string_view text, size_t maxElement, size_t stopAfter, const std::vector<size_t>& chunks) {
  Run run;
  ArraySplitter s(maxElement);
  size_t i = 0, k = 0;
  while (i < text.size() && run.status == ArraySplitter::Status::kMore) {
    size_t n = std::min(text.size() - i, chunks[k++ % chunks.size()]);
    run.status = s.Feed(text.substr(i, n), [&](std::string_view el) {
      run.elements.emplace_back(el);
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
  size_t stopAfter = in.ConsumeIntegralInRange<size_t>(1, 64);
  std::vector<size_t> chunks;
  for (int i = 0, n = in.ConsumeIntegralInRange(1, 6); i < n; ++i) chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  std::string text = in.ConsumeRemainingBytesAsString();
  Run whole = split(text, maxElement, stopAfter, {text.size() + 1});
  Run pieces = split(text, maxElement, stopAfter, chunks);
  check(whole.status == pieces.status);
  check(whole.elements == pieces.elements);
  for (const std::string& el : whole.elements) check(el.size() <= maxElement && !el.empty());
  // The rest of the text was consumed without a verdict: a cut is only the
  // end of the input.
  if (whole.status == ArraySplitter::Status::kMore) check(whole.empty == pieces.empty);
  return 0;
}
