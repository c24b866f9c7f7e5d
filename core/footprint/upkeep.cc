#include "core/footprint/upkeep.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"
#include "core/footprint/root.h"
#include "platform/beneath/beneath.h"
#include "platform/file/file.h"
#include "platform/syserr/syserr.h"
#include "util/ascii/ascii.h"
#include "util/lexpath/lexpath.h"

namespace core::footprint {

using base::errors::Error;
namespace beneath = platform::beneath;
namespace fs = std::filesystem;
namespace lexpath = util::lexpath;

const Error& ErrBusy() {
  static const Error e = base::errors::New("a game or a game server started");
  return e;
}

namespace {

constexpr uint64_t kReaderSlots = (1ull << 40) + 1;
constexpr uint64_t kReaderSlotCount = 128;
constexpr std::string_view kVolume = "state.q9fern";
constexpr int kPaceEvery = 256;
constexpr auto kPaceWait = std::chrono::milliseconds(20);
constexpr auto kBusyEvery = std::chrono::seconds(1);

std::string CleanupMode() {
  const char* v = std::getenv("OSTRAVINE_DISK_CLEANUP");
  return v ? std::string(v) : std::string();
}

bool Unmarked(const Layout& layout) { return layout.Explicit() && !HasMarker(layout.Local); }

bool StoreCurrent(const std::string& local) {
  std::error_code ec;
  std::string path = lexpath::Join(local, "store-version");
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return false;
  platform::file::File f;
  auto opened = platform::file::File::Open(path, true);
  if (!opened) return false;
  char buf[64];
  auto r = opened->ReadAt({reinterpret_cast<uint8_t*>(buf), sizeof(buf)}, 0);
  return util::ascii::Trim(std::string_view(buf, r.n)) == std::to_string(kStoreVersion);
}

// The size of the storage volume when it is a plain file.
std::optional<uint64_t> VolumeSize(const std::string& local) {
  std::error_code ec;
  fs::path p = lexpath::Join(local, kVolume);
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return std::nullopt;
  uint64_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

// Whether some process has the storage volume open: it holds a reader slot byte.
bool VolumeOpen(const std::string& local) {
  std::string path = lexpath::Join(local, kVolume);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return false;
  auto f = platform::file::File::Open(path, true);
  if (!f) return true;
  auto locked = f->LockRange(kReaderSlots, kReaderSlotCount, false);
  if (!locked || !*locked) return true;
  return static_cast<bool>(f->UnlockRange(kReaderSlots, kReaderSlotCount));
}

bool Kept(std::string_view name, bool local) {
  for (auto n : kOwnedNames) {
    if (n == name) return true;
  }
  return local && name == kUpdateFolders[0];
}

int ListFolder(const std::string& path, std::vector<std::pair<std::string, bool>>* out) {
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  if (ec) return ec.value();
  for (; it != end; it.increment(ec)) {
    bool dir = it->symlink_status(ec).type() == fs::file_type::directory;
    out->emplace_back(it->path().filename().string(), dir);
  }
  return ec ? ec.value() : 0;
}

const RE2& GenerationPattern() {
  static const RE2 re("[0-9a-f]{1,16}");
  return re;
}
const RE2& LeftoverPattern() {
  static const RE2 re(R"(last_attempt|recording_[0-9]+\.(json|pb)|.*\.tmp)");
  return re;
}

Error ClearHandoff(const base::log::Logger& log, const Root& root, const std::string& handoff) {
  std::vector<std::pair<std::string, bool>> gens;
  if (int e = ListFolder(lexpath::Join(root.path(), handoff), &gens)) {
    return platform::syserr::PathErr("list", lexpath::Join(root.path(), handoff), e);
  }
  std::vector<Error> errs;
  for (const auto& [gen, dir] : gens) {
    if (!dir || !RE2::FullMatch(gen, GenerationPattern())) continue;
    std::string rel = handoff + "/" + gen;
    std::vector<std::pair<std::string, bool>> files;
    if (int e = ListFolder(lexpath::Join(root.path(), rel), &files)) {
      errs.push_back(platform::syserr::PathErr("list", lexpath::Join(root.path(), rel), e));
      continue;
    }
    int kept = 0;
    for (const auto& [name, is_dir] : files) {
      if (is_dir || !RE2::FullMatch(name, LeftoverPattern())) kept++;
    }
    if (kept) {
      log.WithField("folder", rel).WithField("kept", kept).Info(
          "kept a folder of saved results for the result spool");
      continue;
    }
    std::vector<Error> gen_errs;
    for (const auto& [name, is_dir] : files) {
      if (Error err = root.remove(rel + "/" + name, access::file)) gen_errs.push_back(err);
    }
    if (gen_errs.empty()) {
      if (Error err = root.remove(rel, access::emptyFolder)) gen_errs.push_back(err);
    }
    for (auto& e : gen_errs) errs.push_back(std::move(e));
  }
  return base::errors::Join(std::move(errs));
}

Error ClearRoot(const base::log::Logger& log, const Root& root, bool local) {
  std::vector<std::pair<std::string, bool>> entries;
  if (int e = ListFolder(root.path(), &entries)) {
    return platform::syserr::PathErr("list", root.path(), e);
  }
  std::vector<Error> errs;
  for (const auto& [name, dir] : entries) {
    if (IsStagedName(name)) continue;
    if ((name == "course-results" || name == "battle-results") && dir) {
      if (Error err = ClearHandoff(log, root, name)) errs.push_back(err);
      continue;
    }
    if (Kept(name, local)) continue;
    Error err = root.Stage(name);
    if (err && !local && name == "updates") {
      log.WithError(err).WithField("entry", name).Info(
          "a running update holds a folder; it is cleaned up at a later start");
      continue;
    }
    if (err) errs.push_back(err);
  }
  return base::errors::Join(std::move(errs));
}

Error RecordVersion(const std::string& local) {
  beneath::Fd dir;
  if (int e = beneath::OpenRoot(local, dir.out())) return platform::syserr::PathErr("open", local, e);
  const std::string tmp = ".store-version.tmp";
  int e = beneath::WriteFile(dir.get(), tmp, std::to_string(kStoreVersion) + "\n", 0600, false, true);
  if (!e) e = beneath::Rename(dir.get(), tmp, dir.get(), "store-version");
  return platform::syserr::PathErr("record", lexpath::Join(local, "store-version"), e);
}

Error Paused(const Error& reason) {
  return base::errors::Wrap(ErrPaused(), reason.Message());
}

}  // namespace

bool KeepState() {
  std::string mode = CleanupMode();
  return mode == "keep" || mode == "keep-state";
}

ResetResult Reset(const base::log::Logger& log, const Layout& layout, const BusyFunc& busy) {
  if (CleanupMode() == "keep") return kKept;
  if (Unmarked(layout)) return kKept;
  if (StoreCurrent(layout.Local)) return kCurrent;
  base::log::Logger l = log.WithField("store-version", kStoreVersion);
  if ((busy && busy()) || VolumeOpen(layout.Local)) {
    l.Info("Deadlock or a game server is running; the data folder is cleaned up at the next start");
    return kBusy;
  }
  std::vector<Root> roots;
  for (const std::string& r : layout.roots()) {
    auto root = openData(l, layout, r);
    if (!root) return kFailed;
    roots.push_back(*root);
  }
  std::vector<Error> errs;
  for (size_t i = 0; i < roots.size(); i++) {
    if (Error err = ClearRoot(l, roots[i], i == 0)) errs.push_back(err);
  }
  if (!errs.empty()) {
    l.WithError(base::errors::Join(std::move(errs)))
        .Warn("could not clean up all of the data folder; trying again at the next start");
    return kFailed;
  }
  if (Error err = RecordVersion(layout.Local)) {
    l.WithError(err).Warn("could not record the cleaned data folder; trying again at the next start");
    return kFailed;
  }
  l.Info("cleaned up the data folder");
  return kCleaned;
}

void Tidy(const base::log::Logger& log, const Layout& layout, const BusyFunc& busy) {
  if (KeepState() || Unmarked(layout)) return;
  struct Candidate {
    std::string folder, name;
  };
  std::vector<Candidate> candidates;
  base::log::Logger l = log;
  auto size = VolumeSize(layout.Local);
  if (size && *size > kEntries[0].share) {
    l = l.WithField("storage-bytes", *size);
    if (VolumeOpen(layout.Local)) {
      l.Info("another program has the storage volume open; it is cleared at a later start");
    } else {
      candidates.push_back({layout.Local, std::string(kVolume)});
    }
  }
  if (!SamePath(layout.Local, layout.Session)) {
    for (auto name : kUpdateFolders) {
      std::error_code ec;
      fs::file_status st = fs::symlink_status(lexpath::Join(layout.Session, name), ec);
      if (!ec && st.type() != fs::file_type::not_found) {
        candidates.push_back({layout.Session, std::string(name)});
      }
    }
  }
  if (candidates.empty()) return;
  if (busy && busy()) {
    l.Info("Deadlock or a game server is running; the data folder is tidied at the next start");
    return;
  }
  for (const Candidate& c : candidates) {
    std::string entry = lexpath::Join(c.folder, c.name);
    auto root = openData(l, layout, c.folder);
    Error err = root ? root->Stage(c.name) : root.error();
    if (err) {
      l.WithError(err).WithField("entry", entry).Info("kept an entry of the data folder until the next start");
    } else {
      l.WithField("entry", entry).Info("cleared an entry of the data folder past its bound");
    }
  }
}

std::vector<std::string> Unlisted(const std::string& local_root) {
  std::vector<std::pair<std::string, bool>> entries;
  if (ListFolder(local_root, &entries)) return {};
  std::vector<std::string> out;
  for (const auto& [name, dir] : entries) {
    bool known = IsStagedName(name);
    for (const Entry& e : kEntries) known = known || e.name == name;
    for (auto s : kSessionEntries) known = known || s == name;
    if (!known) out.push_back(name);
  }
  return out;
}

Error Sweep(const base::context::Context& ctx, const base::log::Logger& log, const Layout& layout,
            const BusyFunc& busy) {
  return SweepWithClock(ctx, log, layout, busy, [] { return std::chrono::steady_clock::now(); });
}

Error SweepWithClock(const base::context::Context& ctx, const base::log::Logger& log,
                     const Layout& layout, const BusyFunc& busy, const NowFunc& now) {
  if (CleanupMode() == "keep" || Unmarked(layout)) return nullptr;
  if (busy && busy()) return ErrBusy();
  uint64_t count = 0;
  auto last_check = now();
  PaceFunc pace = [&]() -> Error {
    if (ctx.IsDone()) return Paused(ctx.Err());
    if (++count % kPaceEvery == 0) {
      base::timer::DeadlineCh pause(std::optional(std::chrono::steady_clock::now() + kPaceWait));
      base::wait::Select({pause.ch().OnClosed(), ctx.OnDone()});
      if (ctx.IsDone()) return Paused(ctx.Err());
    }
    auto t = now();
    if (t - last_check < kBusyEvery) return nullptr;
    last_check = t;
    if (busy && busy()) return Paused(ErrBusy());
    return nullptr;
  };
  std::vector<Error> errs;
  for (const std::string& r : layout.roots()) {
    auto root = openData(log, layout, r);
    if (!root) continue;
    Error err = root->Sweep(".", pace);
    if (base::errors::Is(err, ErrPaused())) return ctx.IsDone() ? ctx.Err() : ErrBusy();
    if (err) errs.push_back(err);
  }
  if (count > 0) log.WithField("entries", count).Info("deleted the data the cleanup set aside");
  return base::errors::Join(std::move(errs));
}

Error Clear(const base::log::Logger& log, const Layout& layout) {
  if (CleanupMode() == "keep") {
    log.Info("keeping the data folder: cleanup is turned off");
    return nullptr;
  }
  std::vector<Error> errs;
  for (const std::string& r : layout.roots()) {
    auto root = openData(log, layout, r);
    if (!root) {
      errs.push_back(root.error());
      continue;
    }
    if (Error err = root->clear()) errs.push_back(err);
  }
  return base::errors::Join(std::move(errs));
}

}  // namespace core::footprint
