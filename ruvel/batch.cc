#include "batch.h"

namespace ruvel::internal {

base::Error LineBatcher::Add(std::string_view line, uint64_t tag) {
  base::MutexLock l(mu_);
  if (broken_) return broken_;
  if (w_ == nullptr) return ErrClosedPipe();
  queued_.append(line);
  if (dropped_) tags_.push_back(tag);
  return base::Error();
}

base::Error LineBatcher::Write(std::string_view line) {
  {
    base::MutexLock l(mu_);
    idle_.Wait(mu_, [&]() REQUIRES(mu_) {
      return broken_ || w_ == nullptr || !writing_ || queued_.size() < maxQueued_;
    });
    if (broken_) return broken_;
    if (w_ == nullptr) return ErrClosedPipe();
    if (writing_ || !queued_.empty()) {
      // Behind other lines: queued, so that lines keep their order.
      queued_.append(line);
      if (dropped_) tags_.push_back(0);
      if (writing_) return base::Error();  // the writer takes our line along
    } else {
      writing_ = true;
      Writer* w = w_;
      l.Unlock();
      base::Error err = w->Write(line);
      l.Lock();
      writing_ = false;
      if (err) {
        broken_ = err;
        queued_.clear();
        std::vector<uint64_t> lost;
        lost.swap(tags_);
        l.Unlock();
        idle_.NotifyAll();
        if (dropped_) {
          for (uint64_t tag : lost) dropped_(tag);
        }
        return err;
      }
      if (queued_.empty()) {
        l.Unlock();
        idle_.NotifyAll();
        return base::Error();
      }
    }
  }
  // Lines were queued meanwhile (or before ours): write them now.
  idle_.NotifyAll();
  return Flush();
}

base::Error LineBatcher::Flush() {
  base::MutexLock l(mu_);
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
    l.Unlock();
    idle_.NotifyAll();  // the queue has room again
    base::Error err = w->Write(batch);
    l.Lock();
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
  l.Unlock();
  idle_.NotifyAll();
  for (uint64_t tag : lost) dropped_(tag);
  return err;
}

void LineBatcher::Detach() {
  base::MutexLock l(mu_);
  idle_.Wait(mu_, [&]() REQUIRES(mu_) { return !writing_; });
  w_ = nullptr;
  queued_.clear();
  tags_.clear();
  l.Unlock();
  idle_.NotifyAll();  // writers waiting for room give up
}

}  // namespace ruvel::internal
