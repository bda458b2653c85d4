#include "batch.h"

namespace ruvel::internal {

base::Error LineBatcher::Add(std::string_view line, uint64_t tag) {
  std::lock_guard<std::mutex> l(mu_);
  if (broken_) return broken_;
  if (w_ == nullptr) return ErrClosedPipe();
  queued_.append(line);
  if (dropped_) tags_.push_back(tag);
  return base::Error();
}

base::Error LineBatcher::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  if (writing_) return base::Error();  // the writer takes our line along
  writing_ = true;
  std::vector<uint64_t> lost;
  while (!queued_.empty() && w_ != nullptr && !broken_) {
    std::string batch;
    batch.swap(spare_);
    batch.swap(queued_);  // queued_ now holds the spare's (empty) buffer
    std::vector<uint64_t> tags;
    tags.swap(tags_);
    Writer* w = w_;
    l.unlock();
    base::Error err = w->Write(batch);
    l.lock();
    batch.clear();
    if (batch.capacity() <= (1u << 20)) spare_.swap(batch);  // keep small buffers only
    if (err) {
      broken_ = err;
      queued_.clear();
      lost = std::move(tags);
      lost.insert(lost.end(), tags_.begin(), tags_.end());
      tags_.clear();
    }
  }
  writing_ = false;
  base::Error err = broken_;
  l.unlock();
  idle_.notify_all();
  for (uint64_t tag : lost) dropped_(tag);
  return err;
}

void LineBatcher::Detach() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [&] { return !writing_; });
  w_ = nullptr;
  queued_.clear();
  tags_.clear();
}

}  // namespace ruvel::internal
