#include "desktop/selfupdate/selfupdate.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context/context.h"
#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"
#include "net/hash/sha256/sha256.h"
#include "platform/known/known.h"
#include "platform/proc/proc.h"
#include "platform/syserr/syserr.h"
#include "util/lexpath/lexpath.h"

namespace desktop::selfupdate {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace fs = std::filesystem;
namespace proc = platform::proc;
namespace lexpath = util::lexpath;

namespace {

std::atomic<bool> update_relay_mark{false};
std::atomic<bool> removal_started{false};

constexpr auto kSharingDeadline = std::chrono::seconds(10);
constexpr auto kSharingRetry = std::chrono::milliseconds(50);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Error FsErr(std::string op, const std::string& path, const std::error_code& ec) {
  return platform::syserr::PathErr(std::move(op), path, ec.value());
}

// A file in use: Linux reports a running program's file as busy; access failures may pass.
bool InUse(const Error& err) {
  int c = platform::syserr::CodeOf(err);
  return c == EACCES || c == EPERM || c == ETXTBSY || c == EBUSY;
}

std::vector<std::string> rawUpdateRelayEnv(const std::string& target) {
  return rawUpdateEnv({{kRelayTarget, target}, {kRelayParentPid, std::to_string(proc::Self())}},
                      {kRelayCleanup});
}

Error startRawUpdateRelay(const std::string& relay, const std::string& target,
                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {relay};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::errors::Wrap(proc::SpawnDetached(argv, rawUpdateRelayEnv(target)), "start raw update relay");
}

Error startRawUpdateTarget(const std::string& target, const std::string& relay) {
  std::vector<std::string> argv = {target};
  for (auto& a : proc::Arguments()) argv.push_back(a);
  auto env = rawUpdateEnv({{kRelayCleanup, relay}}, {kRelayTarget, kRelayParentPid, kRelayParentFd});
  return base::errors::Wrap(proc::SpawnDetached(argv, env), "start raw update target");
}

Error replaceFile(const std::string& from, const std::string& to) {
  return retrySharing([&]() -> Error {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? FsErr("rename", from, ec) : nullptr;
  });
}

// Whether path lies inside folder (both cleaned, compared as they are).
bool Inside(const std::string& path, const std::string& folder) {
  std::string p = lexpath::Clean(path), f = lexpath::Clean(folder);
  return p.size() > f.size() + 1 && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/');
}

void deleteAfterExit() {
  // A Linux program may delete its own file while it runs: the relay's file goes now, and its
  // blocks once the relay exits.
  auto exe = proc::Executable();
  if (exe) {
    std::error_code ec;
    fs::remove(*exe, ec);
  }
}

}  // namespace

bool UpdateRelayMark() { return update_relay_mark.load(); }
bool RemovalStarted() { return removal_started.load(); }

std::vector<std::string> rawUpdateEnv(const std::map<std::string, std::string>& set,
                                      const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (const std::string& e : proc::Environ()) {
    bool keep = true;
    for (const auto& [name, v] : set) keep = keep && e.rfind(name + "=", 0) != 0;
    for (const auto& name : drop) keep = keep && e.rfind(name + "=", 0) != 0;
    if (keep) out.push_back(e);
  }
  for (const auto& [name, v] : set) out.push_back(name + "=" + v);
  return out;
}

Error retrySharing(const std::function<Error()>& op) {
  auto deadline = std::chrono::steady_clock::now() + kSharingDeadline;
  for (;;) {
    Error err = op();
    if (!err || !InUse(err)) return err;
    auto next = std::chrono::steady_clock::now() + kSharingRetry;
    if (next >= deadline) return err;
    base::timer::DeadlineCh pause{std::optional(next)};
    base::wait::Select({pause.ch().OnClosed()});
  }
}

Error copyFileMode(const std::string& src, const std::string& dst, uint32_t perm) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return base::errors::Wrap(platform::syserr::PathErr("open", src, errno ? errno : ENOENT), "open source");
  std::string copying = dst + ".copying";
  struct RemoveCopy {
    const std::string& path;
    ~RemoveCopy() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_copy{copying};
  std::ofstream out(copying, std::ios::binary | std::ios::trunc);
  if (!out) return base::errors::Wrap(platform::syserr::PathErr("create", copying, errno ? errno : EIO), "create destination");
  std::error_code ec;
  fs::permissions(copying, static_cast<fs::perms>(perm), ec);
  out << in.rdbuf();
  if (!out || in.bad()) {
    out.close();
    return base::errors::Wrap(base::errors::New("write " + copying + " failed"), "copy file");
  }
  out.close();
  if (!out) return base::errors::Wrap(base::errors::New("close " + copying + " failed"), "close destination");
  fs::permissions(copying, static_cast<fs::perms>(perm), ec);
  if (ec) return base::errors::Wrap(FsErr("chmod", copying, ec), "chmod destination");
  return base::errors::Wrap(replaceFile(copying, dst), "replace destination");
}

Result<std::string> fileSum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(platform::syserr::PathErr("open", path, errno ? errno : ENOENT));
  auto h = net::hash::sha256::New();
  char buf[64 * 1024];
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    h->Write(std::string_view(buf, static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return Fail(base::errors::New("read " + path + " failed"));
  std::string digest;
  h->Sum(digest);
  return digest;
}

bool Same(const std::string& a, const std::string& b) {
  std::string other = b;
  size_t cut = b.find_last_of("/\\");
  size_t dot = b.rfind('.');
  if (dot != std::string::npos && (cut == std::string::npos || dot > cut) && b.substr(dot) == ".app") {
    other = lexpath::Join(b, "Contents/MacOS/" + lexpath::Base(a));
  }
  auto da = fileSum(a), db = fileSum(other);
  return da && db && *da == *db;
}

Error applyRawBinaryUpdate(const std::string& exe, const std::string& staged, const std::vector<std::string>& args) {
  std::string relay = exe + ".tmp";
  if (Error err = copyFileMode(staged, relay, 0755)) return base::errors::Wrap(err, "stage raw update relay");
  std::error_code ec;
  fs::remove(staged, ec);
  if (ec && ec.value() != ENOENT) return base::errors::Wrap(FsErr("remove", staged, ec), "remove staged raw update");
  return startRawUpdateRelay(relay, exe, args);
}

Error Apply(const std::string& staged, const std::vector<std::string>& args) {
  auto exe = proc::Executable();
  if (!exe) return base::errors::Wrap(exe.error(), "resolve desktop executable");
  std::error_code ec;
  fs::path real = fs::canonical(*exe, ec);
  if (ec) return base::errors::Wrap(FsErr("resolve", *exe, ec), "resolve desktop symlinks");
  return applyRawBinaryUpdate(real.string(), staged, args);
}

Error Restart(const std::string& installed, const std::vector<std::string>& args) {
  std::string relay = installed + ".tmp";
  if (Error err = copyFileMode(installed, relay, 0755)) {
    return base::errors::Wrap(err, "stage the installed desktop's relay");
  }
  return startRawUpdateRelay(relay, installed, args);
}

Error waitRawUpdateRelayParent() {
  std::string text = Env(kRelayParentPid);
  if (text.empty()) return nullptr;
  uint32_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return base::errors::Wrap(base::errors::New(fmt::format("\"{}\" is not a decimal process id", text)),
                              "parse relay parent pid");
  }
  if (pid == 0) return base::errors::New("relay parent pid must be positive");
  auto parent = proc::Process::Open(pid);
  if (!parent) {
    if (parent.error() == proc::ErrExited()) return nullptr;
    return base::errors::Wrap(parent.error(), "find relay parent process");
  }
  return base::errors::Wrap(parent->Wait(base::context::Background()), "wait for relay parent");
}

Error runRawUpdateRelay(const std::string& target) {
  if (Error err = waitRawUpdateRelayParent()) return err;
  auto self = proc::Executable();
  if (!self) return base::errors::Wrap(self.error(), "resolve relay executable");
  // A relay replaces only the executable it was made from: its own path without ".tmp".
  constexpr std::string_view kSuffix = ".tmp";
  std::string own = lexpath::Clean(*self);
  if (own.size() <= kSuffix.size() || own.substr(own.size() - kSuffix.size()) != kSuffix ||
      own.substr(0, own.size() - kSuffix.size()) != lexpath::Clean(target)) {
    return base::errors::New(fmt::format("refusing to replace {}: an update relay replaces only {}", target,
                                         own.size() > kSuffix.size() ? own.substr(0, own.size() - kSuffix.size()) : own));
  }
  if (Error err = copyFileMode(*self, target, 0755)) return base::errors::Wrap(err, "copy relay to target");
  return startRawUpdateTarget(target, *self);
}

void RunRelay() {
  std::string cleanup = Env(kRelayCleanup);
  if (!cleanup.empty()) {
    std::error_code ec;
    fs::remove(cleanup, ec);
    ::unsetenv(kRelayCleanup);
    update_relay_mark.store(true);
  }
  std::string target = Env(kRelayTarget);
  if (target.empty()) return;
  if (Error err = runRawUpdateRelay(target)) {
    std::fprintf(stderr, "ostravine update relay: %s\n", err.Message().c_str());
    std::exit(1);
  }
  std::exit(0);
}

Error Install(const std::string& install_path) {
  auto exe = proc::Executable();
  if (!exe) return base::errors::Wrap(exe.error(), "resolve desktop executable");
  std::error_code ec;
  fs::create_directories(lexpath::Dir(install_path), ec);
  if (ec) return base::errors::Wrap(FsErr("mkdir", lexpath::Dir(install_path), ec), "create install directory");
  fs::permissions(lexpath::Dir(install_path), fs::perms(0755), ec);
  std::string old = install_path + ".old";
  fs::remove(old, ec);
  fs::rename(install_path, old, ec);
  if (ec && ec.value() != ENOENT) return base::errors::Wrap(FsErr("rename", install_path, ec), "move the earlier copy aside");
  if (Error err = copyFileMode(*exe, install_path, 0755)) {
    fs::rename(old, install_path, ec);
    return err;
  }
  return nullptr;
}

Error StartRemoval(const std::vector<std::string>& targets) {
  auto exe = proc::Executable();
  if (!exe) return base::errors::Wrap(exe.error(), "resolve desktop executable");
  std::string relay = lexpath::Join(platform::known::TempDir(), fmt::format("ostravine-remove-{}.exe", proc::Self()));
  if (Error err = copyFileMode(*exe, relay, 0755)) return base::errors::Wrap(err, "stage removal relay");
  std::string joined;
  for (size_t i = 0; i < targets.size(); i++) joined += (i ? "\n" : "") + targets[i];
  auto env = rawUpdateEnv({{"KILN_LOG_FILE", "none"},
                           {kRemoveTargets, joined},
                           {kRelayParentPid, std::to_string(proc::Self())}},
                          {kRelayTarget, kRelayCleanup});
  if (Error err = proc::SpawnDetached({relay}, env)) {
    std::error_code ec;
    fs::remove(relay, ec);
    return base::errors::Wrap(err, "start removal relay");
  }
  removal_started.store(true);
  return nullptr;
}

Error RunRemoval(const std::function<void(const std::vector<std::string>&)>& routine, const std::string& install_dir) {
  std::string joined = Env(kRemoveTargets);
  if (joined.empty()) return nullptr;
  struct DeleteAfterExit {
    ~DeleteAfterExit() { deleteAfterExit(); }
  } delete_after_exit;
  if (Env(kRelayParentPid).empty()) return base::errors::New("removal relay parent is missing");
  if (Error err = waitRawUpdateRelayParent()) return base::errors::Wrap(err, "wait for the desktop to exit");
  std::vector<std::string> targets;
  for (size_t i = 0; i <= joined.size();) {
    size_t j = joined.find('\n', i);
    if (j == std::string::npos) j = joined.size();
    targets.push_back(joined.substr(i, j - i));
    i = j + 1;
  }
  for (const std::string& t : targets) {
    if (!lexpath::IsAbs(t) || !Inside(t, install_dir)) {
      return base::errors::New(fmt::format("refusing to remove {}: it is outside the install folder {}", t, install_dir));
    }
  }
  routine(targets);
  deleteAfterExit();
  std::exit(0);
}

Error RemoveExecutable(const std::string& path) {
  Error err = retrySharing([&]() -> Error {
    std::error_code ec;
    if (!fs::remove(path, ec) && !ec) return platform::syserr::PathErr("remove", path, ENOENT);
    return ec ? FsErr("remove", path, ec) : nullptr;
  });
  return platform::syserr::IsNotExist(err) ? nullptr : err;
}

}  // namespace desktop::selfupdate
