#include "pictures/confine.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <vector>

#include "base/file.h"

namespace nimbrel::pictures {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
// Flags of an open that writes or makes a file.
constexpr uint32_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// The low 32 bits of a call's argument (little-endian: both architectures).
constexpr uint32_t argLow(int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); }

struct Program {
  std::vector<sock_filter> code;

  void add(sock_filter f) { code.push_back(f); }
  void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
  // When the call is nr: action.
  void refuse(long nr, uint32_t action = kDeny) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    ret(action);
  }
  // When the call is nr and its argument arg has any of bits: refused;
  // the call's number is loaded again after.
  void refuseWithBits(long nr, int arg, uint32_t bits) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
    load(argLow(arg));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    ret(kDeny);
    load(offsetof(seccomp_data, nr));
  }
  // When the call is nr and its argument arg lacks bits: refused.
  void refuseWithoutBits(long nr, int arg, uint32_t bits) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
    load(argLow(arg));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 1, 0));
    ret(kDeny);
    load(offsetof(seccomp_data, nr));
  }
};

}  // namespace

base::Error ConfineToReading() {
  if (kArch == 0) return base::Error::New("no filter of system calls on this architecture");
  Program p;
  // Another architecture's calls (a 32-bit call on x86-64) are refused whole.
  p.load(offsetof(seccomp_data, arch));
  p.add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  p.ret(SECCOMP_RET_KILL_PROCESS);
  p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // x86-64's 32-bit-pointer calls share its numbers from bit 30 up.
  p.add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
  p.ret(kDeny);
#endif
  // No network.
  for (long nr : {SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4}) {
    p.refuse(nr);
  }
  // No program, no process, no tracing; threads only (and through clone,
  // whose flags can be read: clone3 takes them in memory).
  for (long nr : {SYS_execve, SYS_execveat, SYS_ptrace, SYS_process_vm_writev}) p.refuse(nr);
#ifdef SYS_fork
  p.refuse(SYS_fork);
  p.refuse(SYS_vfork);
#endif
  p.refuse(SYS_clone3, kNoSuchCall);
  p.refuseWithoutBits(SYS_clone, 0, CLONE_THREAD);
  // Nothing written: no file opened to write, made, changed or removed.
  p.refuseWithBits(SYS_openat, 2, kWriting);
#ifdef SYS_open
  p.refuseWithBits(SYS_open, 1, kWriting);
  for (long nr : {SYS_creat, SYS_mkdir, SYS_rmdir, SYS_unlink, SYS_rename, SYS_link, SYS_symlink, SYS_chmod,
                  SYS_chown, SYS_lchown}) {
    p.refuse(nr);
  }
#endif
  p.refuse(SYS_openat2, kNoSuchCall);
  for (long nr : {SYS_mkdirat, SYS_unlinkat, SYS_renameat, SYS_renameat2, SYS_linkat, SYS_symlinkat, SYS_truncate,
                  SYS_ftruncate, SYS_fchmod, SYS_fchmodat, SYS_fchown, SYS_fchownat, SYS_mknodat, SYS_fallocate}) {
    p.refuse(nr);
  }
  p.ret(SECCOMP_RET_ALLOW);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::Errorf("cannot set no_new_privs: %s", base::ErrnoText(errno));
  }
  sock_fprog prog{static_cast<unsigned short>(p.code.size()), p.code.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) {
    return base::Errorf("cannot filter system calls: %s", base::ErrnoText(errno));
  }
  return {};
}

}  // namespace nimbrel::pictures
