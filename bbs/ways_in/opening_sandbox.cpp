#include "bbs/ways_in/opening_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sysx {

namespace {

// What an opening and its pump do, by libssh, OpenSSL, libwebsockets and
// the C++ library: descriptors it already has (and connections accepted on
// a listening socket it was handed: a held web call's page coming back),
// polls, time, memory, threads, signals to itself, and reading files (a TLS
// certificate, the boards of the tree, the time zone).
const int kAllowed[] = {
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
    SCMP_SYS(recvfrom), SCMP_SYS(recvmsg), SCMP_SYS(recvmmsg), SCMP_SYS(sendto), SCMP_SYS(sendmsg),
    SCMP_SYS(sendmmsg), SCMP_SYS(shutdown), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(getsockopt),
    SCMP_SYS(setsockopt), SCMP_SYS(getsockname),
    SCMP_SYS(getpeername), SCMP_SYS(close), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3), SCMP_SYS(fcntl),
    SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(eventfd2), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select),
    SCMP_SYS(pselect6), SCMP_SYS(epoll_create), SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl),
    SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait), SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
    SCMP_SYS(statx), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(fstatfs), SCMP_SYS(access), SCMP_SYS(faccessat),
    SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getcwd), SCMP_SYS(getdents64),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap),
    SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(set_robust_list),
    SCMP_SYS(get_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity), SCMP_SYS(membarrier), SCMP_SYS(getrandom), SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall),
    SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
    SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getgroups), SCMP_SYS(getrlimit), SCMP_SYS(getrusage),
    SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(times), SCMP_SYS(prctl), SCMP_SYS(exit), SCMP_SYS(exit_group),
};

// Opening a file is allowed only to read it: none of these flags.
// O_TMPFILE carries O_DIRECTORY's bit, and a directory opened to be read
// (libwebsockets lists its plugins' folder for its libuv loop) is reading:
// only the bit of its own is refused, which the kernel takes only beside
// O_WRONLY or O_RDWR in any case.
constexpr scmp_datum_t kWriteFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

// The few ioctls a socket needs; none that reaches a terminal (TIOCSTI
// would type into the sysop's).
const unsigned long kIoctls[] = {FIONREAD, FIONBIO, TIOCOUTQ};

bool Rule(scmp_filter_ctx ctx, uint32_t action, int call, unsigned count, const scmp_arg_cmp* args,
          std::string& why) {
  int rc = seccomp_rule_add_array(ctx, action, call, count, args);
  if (rc == 0) return true;
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
  why = std::string("cannot filter ") + (name ? name : "a system call") + ": " + std::strerror(-rc);
  std::free(name);
  return false;
}

}  // namespace

bool EnterOpeningSandbox(std::string& why) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    why = std::string("cannot give up new privileges: ") + std::strerror(errno);
    return false;
  }
  // What is not allowed fails as not permitted, so a library that tries
  // something more reports an error instead of the process dying unseen.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) {
    why = "cannot make a system-call filter";
    return false;
  }
  bool ok = true;
  for (int call : kAllowed) ok = ok && Rule(ctx, SCMP_ACT_ALLOW, call, 0, nullptr, why);
  const scmp_arg_cmp readOnlyAt = SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteFlags, 0);
  const scmp_arg_cmp readOnly = SCMP_A1(SCMP_CMP_MASKED_EQ, kWriteFlags, 0);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, &readOnlyAt, why);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, &readOnly, why);
  // Threads, not processes; clone3's flags lie beyond the filter's reach,
  // so it is refused and the C library falls back to clone.
  const scmp_arg_cmp thread = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, &thread, why);
  ok = ok && Rule(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0, nullptr, why);
  const scmp_arg_cmp unixPair = SCMP_A0(SCMP_CMP_EQ, AF_UNIX, 0);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socketpair), 1, &unixPair, why);
  for (unsigned long request : kIoctls) {
    const scmp_arg_cmp is = SCMP_A1(SCMP_CMP_EQ, request, 0);
    ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, &is, why);
  }
  // Limits may be read, not changed; signals go to this process alone.
  const scmp_arg_cmp noNewLimit = SCMP_A2(SCMP_CMP_EQ, 0, 0);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, &noNewLimit, why);
  const scmp_arg_cmp self = SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(::getpid()), 0);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, &self, why);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, &self, why);
  // A thread may read and set its own scheduling (the pump asks for short
  // turns), no other's.
  const scmp_arg_cmp thisThread = SCMP_A0(SCMP_CMP_EQ, 0, 0);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sched_getattr), 1, &thisThread, why);
  ok = ok && Rule(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sched_setattr), 1, &thisThread, why);
  if (ok) {
    int rc = seccomp_load(ctx);
    if (rc != 0) {
      why = std::string("cannot load the system-call filter: ") + std::strerror(-rc);
      ok = false;
    }
  }
  seccomp_release(ctx);
  return ok;
}

}  // namespace sysx
