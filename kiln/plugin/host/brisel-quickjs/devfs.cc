#include "kiln/plugin/host/brisel-quickjs/devfs.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/random/random.h"

namespace kiln::plugin::host::brisel_quickjs {
namespace {

namespace wasm = quickjs::wasm;
namespace en = quickjs::wasm::errno_;

wasm::FileStat DevStat(uint8_t type, uint32_t perm) {
  wasm::FileStat st;
  st.type = type;
  st.perm = perm;
  return st;
}

const wasm::FileStat kDevDirStat = DevStat(wasm::filetype::kDirectory, 0555);
const wasm::FileStat kDevOutStat = DevStat(wasm::filetype::kCharacter, 0200);
const wasm::FileStat kDevRandomStat = DevStat(wasm::filetype::kCharacter, 0444);

class DevDirFile final : public wasm::File {
 public:
  bool IsDir() override { return true; }
  uint32_t Stat(wasm::FileStat* st) override {
    *st = kDevDirStat;
    return en::kSuccess;
  }
  uint32_t Readdir(int n, std::vector<wasm::FsDirEntry>* out) override {
    static const wasm::FsDirEntry kEntries[] = {
        {"out", wasm::filetype::kCharacter, 0},
        {"urandom", wasm::filetype::kCharacter, 0},
    };
    constexpr size_t kCount = std::size(kEntries);
    size_t left = kCount - read_;
    size_t take = n <= 0 || size_t(n) >= left ? left : size_t(n);
    out->assign(kEntries + read_, kEntries + read_ + take);
    read_ += take;
    return en::kSuccess;
  }
  uint32_t Sync() override { return en::kSuccess; }
  uint32_t Datasync() override { return en::kSuccess; }

 private:
  size_t read_ = 0;
};

class DevOutFile final : public wasm::File {
 public:
  explicit DevOutFile(std::shared_ptr<base::conn::Writer> w) : w_(std::move(w)) {}
  uint32_t Stat(wasm::FileStat* st) override {
    *st = kDevOutStat;
    return en::kSuccess;
  }
  uint32_t Write(std::span<const uint8_t> data, size_t* n) override {
    base::conn::IoResult r = w_->Write(data);
    *n = r.n;
    if (r.err) return en::kIo;
    *n = data.size();
    return en::kSuccess;
  }
  uint32_t Sync() override { return en::kSuccess; }
  uint32_t Datasync() override { return en::kSuccess; }

 private:
  std::shared_ptr<base::conn::Writer> w_;
};

class DevRandomFile final : public wasm::File {
 public:
  uint32_t Stat(wasm::FileStat* st) override {
    *st = kDevRandomStat;
    return en::kSuccess;
  }
  uint32_t Read(std::span<uint8_t> buf, size_t* n) override {
    // The system's source does not fail once the process runs; a failure would be a broken host.
    if (platform::random::Fill(buf)) return en::kIo;
    *n = buf.size();
    return en::kSuccess;
  }
  uint32_t Sync() override { return en::kSuccess; }
  uint32_t Datasync() override { return en::kSuccess; }
};

class DevFS final : public wasm::FileSystem {
 public:
  explicit DevFS(std::shared_ptr<base::conn::Writer> out) : out_(std::move(out)) {}

  uint32_t OpenFile(const std::string& path, const wasm::OpenFlags& flags, uint32_t,
                    std::unique_ptr<wasm::File>* out) override {
    if (path == "out") {
      *out = std::make_unique<DevOutFile>(out_);
      return en::kSuccess;
    }
    if (path == "urandom") {
      if (flags.write) return en::kAcces;
      *out = std::make_unique<DevRandomFile>();
      return en::kSuccess;
    }
    if (path == ".") {
      if (flags.write) return en::kAcces;
      *out = std::make_unique<DevDirFile>();
      return en::kSuccess;
    }
    return en::kNoent;
  }
  uint32_t Stat(const std::string& path, wasm::FileStat* st) override {
    if (path == ".") {
      *st = kDevDirStat;
    } else if (path == "out") {
      *st = kDevOutStat;
    } else if (path == "urandom") {
      *st = kDevRandomStat;
    } else {
      return en::kNoent;
    }
    return en::kSuccess;
  }
  uint32_t Lstat(const std::string& path, wasm::FileStat* st) override { return Stat(path, st); }

 private:
  std::shared_ptr<base::conn::Writer> out_;
};

}  // namespace

std::shared_ptr<quickjs::wasm::FileSystem> NewDevFS(std::shared_ptr<base::conn::Writer> out) {
  return std::make_shared<DevFS>(std::move(out));
}

}  // namespace kiln::plugin::host::brisel_quickjs
