#include "platform/proc/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/proc/pidwait.h"
#include "platform/syserr/syserr.h"

namespace platform::proc {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;

namespace {

std::vector<char*> ChildCStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the forked side reports back when it cannot run the program: the step and errno.
struct ChildStartFailure {
  int step;
  int err;
};

[[noreturn]] void ChildFail(int report_fd, int step) {
  ChildStartFailure f{step, errno};
  (void)!::write(report_fd, &f, sizeof(f));
  ::_exit(127);
}

const char* ChildStepName(int step) {
  switch (step) {
    case 1: return "setpgid";
    case 2: return "prctl";
    case 3: return "open /dev/null";
    case 4: return "dup2";
    case 5: return "chdir";
    default: return "exec";
  }
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& opts) {
  if (opts.argv.empty()) return Fail(base::errors::New("no program to start"));
  // Everything the forked side needs is made before the fork: between fork and exec only
  // async-signal-safe calls run.
  auto args = ChildCStrings(opts.argv), envp = ChildCStrings(opts.env);
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  int err_pipe[2], report[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(syserr::FromErrno(errno));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return Fail(syserr::FromErrno(e));
  }
  const pid_t parent = ::getpid();
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(err_pipe[0]);
    // Default dispositions and an empty mask, so that the program starts as from a shell.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setpgid(0, 0) != 0) ChildFail(report[1], 1);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report[1], 2);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ChildFail(report[1], 3);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
      ChildFail(report[1], 4);
    }
    if (null_fd > 2) ::close(null_fd);
    // No descriptor of the host reaches the program, whether or not it was marked close-on-exec.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    if (dir && ::chdir(dir) != 0) ChildFail(report[1], 5);
    ::execve(args[0], args.data(), envp.data());
    ChildFail(report[1], 6);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(err_pipe[0]);
    return Fail(syserr::PathErr("start", opts.argv[0], fork_errno));
  }
  // Also from this side, so that the group exists before anyone signals it.
  ::setpgid(pid, pid);
  ChildStartFailure f{};
  ssize_t n;
  do {
    n = ::read(report[0], &f, sizeof(f));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof(f)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(err_pipe[0]);
    if (f.step != 6) {
      return Fail(syserr::PathErr(std::string("start: ") + ChildStepName(f.step), opts.argv[0], f.err));
    }
    return Fail(syserr::PathErr("start", opts.argv[0], f.err));
  }
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(err_pipe[0]);
    return Fail(syserr::PathErr("pidfd_open", std::to_string(pid), e));
  }
  return std::unique_ptr<Child>(
      new Child(static_cast<uint32_t>(pid), static_cast<int>(pidfd), err_pipe[0]));
}

Child::~Child() {
  if (!reaped_) {
    KillGroup();
    Reap();
  }
  ::close(pidfd_);
  ::close(stderr_fd_);
}

Result<size_t> Child::ReadStderr(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(syserr::FromErrno(errno));
  }
}

Result<int> Child::WaitExit(const base::context::Context& ctx) {
  if (Error err = internal::WaitPidfd(pidfd_, ctx)) return Fail(err);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(syserr::FromErrno(errno));
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

Error Child::Kill() {
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) {
    return nullptr;
  }
  return syserr::FromErrno(errno);
}

Error Child::KillGroup() {
  if (reaped_) return nullptr;
  // The unreaped child holds its id, so the group id cannot name another group.
  if (::kill(-static_cast<pid_t>(pid_), SIGKILL) == 0 || errno == ESRCH) return nullptr;
  return syserr::FromErrno(errno);
}

void Child::Reap() {
  if (reaped_) return;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool Alive(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  char state = s[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace platform::proc
