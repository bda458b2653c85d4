// Must NOT compile under clang -Wthread-safety -Werror: reads a guarded
// member without its mutex. The test that compiles it expects failure, which
// proves the annotations of base/mutex.h are seen by the compiler.
#include "base/mutex.h"

class Account {
 public:
  int Read() { return balance_; }  // missing MutexLock
  void Write(int v) EXCLUDES(mu_) {
    nimbrel::base::MutexLock l(mu_);
    balance_ = v;
  }

 private:
  nimbrel::base::Mutex mu_;
  int balance_ GUARDED_BY(mu_) = 0;
};

int main() {
  Account a;
  a.Write(1);
  return a.Read();
}
