#include "platform/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/proc/pidwait.h"
#include "platform/syserr/syserr.h"

extern char** environ;

namespace platform::proc {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;

const Error& ErrExited() {
  static const Error e = base::errors::New("the process has exited");
  return e;
}

namespace {

std::string ReadSmall(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string s(limit, '\0');
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// The fields of /proc/<pid>/stat after the parenthesised name: state is field 3, start time 22.
bool StatFields(uint32_t pid, char* state, uint64_t* start_ticks) {
  std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/stat", 4096);
  size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(s.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && in >> field; i++) {
    if (i == 3) *state = field.empty() ? '?' : field[0];
    if (i == 22) {
      *start_ticks = std::strtoull(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

std::string ImageName(uint32_t pid) {
  std::string cmd = ReadSmall("/proc/" + std::to_string(pid) + "/cmdline", 4096);
  std::string first = cmd.substr(0, cmd.find('\0'));
  std::string name;
  if (!first.empty()) {
    size_t cut = first.find_last_of("/\\");
    name = cut == std::string::npos ? first : first.substr(cut + 1);
  } else {
    name = ReadSmall("/proc/" + std::to_string(pid) + "/comm", 64);
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Error Scan(const std::function<void(uint32_t, std::string_view)>& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return syserr::PathErr("open", "/proc", errno);
  std::vector<uint32_t> pids;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(de->d_name, &end, 10);
    if (!*de->d_name || *end || pid == 0 || pid > UINT32_MAX) continue;
    pids.push_back(static_cast<uint32_t>(pid));
  }
  int e = errno;
  ::closedir(d);
  if (e) return syserr::PathErr("list", "/proc", e);
  for (uint32_t pid : pids) {
    char state = '?';
    uint64_t start = 0;
    if (!StatFields(pid, &state, &start) || state == 'Z' || state == 'X') continue;
    fn(pid, ImageName(pid));
  }
  return nullptr;
}

Result<Process> Process::Open(uint32_t pid) {
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    if (errno == ESRCH) return Fail(ErrExited());
    return Fail(syserr::PathErr("pidfd_open", std::to_string(pid), errno));
  }
  return Process(static_cast<int>(fd), pid);
}

Process::Process(Process&& o) noexcept : fd_(o.fd_), pid_(o.pid_) { o.fd_ = -1; }
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    pid_ = o.pid_;
    o.fd_ = -1;
  }
  return *this;
}
Process::~Process() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::chrono::system_clock::time_point> Process::StartTime() const {
  char state = '?';
  uint64_t ticks = 0;
  bool read = StatFields(pid_, &state, &ticks);
  // Read through the id, then confirm the handle's process is still the one alive under it.
  if (!read || ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) != 0) return Fail(ErrExited());
  std::string stat = ReadSmall("/proc/stat", 1 << 16);
  size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return Fail(base::errors::New("no boot time in /proc/stat"));
  uint64_t boot = std::strtoull(stat.c_str() + at + 7, nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  auto since_boot = std::chrono::microseconds(ticks * 1000000 / static_cast<uint64_t>(hz));
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
}

Error internal::WaitPidfd(int fd, const base::context::Context& ctx) {
  int ev = ::eventfd(0, EFD_CLOEXEC);
  if (ev < 0) return syserr::FromErrno(errno);
  // The hook may still run after the wait ended: it owns its own copy of the descriptor.
  int hook_fd = ::fcntl(ev, F_DUPFD_CLOEXEC, 0);
  if (hook_fd < 0) {
    int e = errno;
    ::close(ev);
    return syserr::FromErrno(e);
  }
  auto stop = base::context::AfterFunc(ctx, [hook_fd] {
    uint64_t one = 1;
    (void)!::write(hook_fd, &one, sizeof(one));
    ::close(hook_fd);
  });
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {ev, POLLIN, 0}};
  int r;
  do {
    r = ::poll(fds, 2, -1);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  if (stop()) ::close(hook_fd);
  ::close(ev);
  if (r < 0) return syserr::FromErrno(e);
  if (fds[0].revents) return nullptr;
  return ctx.Err();
}

Error Process::Wait(const base::context::Context& ctx) const { return internal::WaitPidfd(fd_, ctx); }

Error Process::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0) return nullptr;
  if (errno == ESRCH) return ErrExited();
  return syserr::FromErrno(errno);
}

uint32_t Self() { return static_cast<uint32_t>(::getpid()); }

Result<std::string> Executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n < 0) return Fail(syserr::PathErr("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) == sizeof(buf)) return Fail(base::errors::New("executable path too long"));
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> Arguments() {
  std::string cmd = ReadSmall("/proc/self/cmdline", 1 << 20);
  std::vector<std::string> out;
  size_t i = cmd.find('\0');
  while (i != std::string::npos && i + 1 < cmd.size()) {
    size_t j = cmd.find('\0', i + 1);
    out.push_back(cmd.substr(i + 1, (j == std::string::npos ? cmd.size() : j) - i - 1));
    i = j;
  }
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

Result<uint32_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return Fail(base::errors::New("no program to start"));
  auto args = CStrings(argv), envp = CStrings(env);
  pid_t pid = 0;
  int e = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data());
  if (e) return Fail(syserr::PathErr("start", argv[0], e));
  return static_cast<uint32_t>(pid);
}

Result<int> Reap(uint32_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(syserr::FromErrno(errno));
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Error SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return base::errors::New("no program to start");
  // An intermediate child starts the program and exits at once, so the program is adopted by
  // init and this process has no child to wait for. The result of the start comes back on a pipe.
  auto args = CStrings(argv), envp = CStrings(env);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return syserr::FromErrno(errno);
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return syserr::FromErrno(e);
  }
  if (mid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::close(fds[0]);
    ::setsid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(args[0], args.data(), envp.data());
      int err = errno;
      (void)!::write(fds[1], &err, sizeof(err));
      ::_exit(127);
    }
    ::_exit(pid < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &e, sizeof(e));
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::errors::New("start " + argv[0] + ": could not fork");
  }
  if (n == sizeof(e)) return syserr::PathErr("start", argv[0], e);
  return nullptr;
}

}  // namespace platform::proc
