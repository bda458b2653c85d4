// Must compile under clang -Wthread-safety -Werror: the same class with its
// rules kept, including a scope that steps out of the lock and back in.
#include "base/mutex.h"

class Account {
 public:
  int Read() EXCLUDES(mu_) {
    nimbrel::base::MutexLock l(mu_);
    int v = balance_;
    l.Unlock();
    notify(v);
    l.Lock();
    return balance_ + v;
  }
  void Write(int v) EXCLUDES(mu_) {
    nimbrel::base::MutexLock l(mu_);
    set(v);
    cv_.NotifyAll();
  }

 private:
  void set(int v) REQUIRES(mu_) { balance_ = v; }
  void notify(int) EXCLUDES(mu_) {}
  nimbrel::base::Mutex mu_;
  nimbrel::base::CondVar cv_;
  int balance_ GUARDED_BY(mu_) = 0;
};

int main() {
  Account a;
  a.Write(1);
  return a.Read() == 2 ? 0 : 1;
}
