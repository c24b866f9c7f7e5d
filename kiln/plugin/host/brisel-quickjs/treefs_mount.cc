#include "kiln/plugin/host/brisel-quickjs/treefs_mount.h"

#include <string>
#include <utility>
#include <vector>

#include "db/unixfs/errors/errors.h"

namespace kiln::plugin::host::brisel_quickjs {
namespace {

namespace wasm = quickjs::wasm;
namespace en = quickjs::wasm::errno_;
namespace ufs = db::unixfs;

uint32_t TreeErrno(const base::errors::Error& err) {
  if (base::errors::Is(err, ufs::errors::ErrNotExist())) return en::kNoent;
  if (base::errors::Is(err, ufs::errors::ErrInvalid())) return en::kNoent;
  if (base::errors::Is(err, ufs::errors::ErrNotDirectory())) return en::kNotdir;
  if (base::errors::Is(err, ufs::errors::ErrReadOnly())) return en::kRofs;
  return en::kIo;
}

bool IsEof(const base::errors::Error& err) {
  return base::errors::Is(err, base::conn::Eof()) || base::errors::Is(err, ufs::errors::ErrEOF());
}

uint8_t TreeFileType(ufs::FileMode m) {
  if (m & ufs::kModeDir) return wasm::filetype::kDirectory;
  if (m & ufs::kModeSymlink) return wasm::filetype::kSymlink;
  if (m & ufs::kModeCharDevice) return wasm::filetype::kCharacter;
  if (m & ufs::kModeDevice) return wasm::filetype::kBlock;
  if (ufs::IsRegular(m)) return wasm::filetype::kRegular;
  return wasm::filetype::kUnknown;
}

wasm::FileStat TreeStat(const ufs::FileInfo& info) {
  wasm::FileStat st;
  st.type = TreeFileType(info.Mode());
  st.perm = info.Mode() & ufs::kModePerm;
  st.nlink = 1;
  st.size = info.Size() > 0 ? uint64_t(info.Size()) : 0;
  if (info.ModTime()) {
    st.mtim_ns = info.ModTime()->time_since_epoch().count();
    st.atim_ns = st.ctim_ns = st.mtim_ns;
  }
  return st;
}

class TreeFile final : public wasm::File {
 public:
  TreeFile(std::unique_ptr<ufs::treefs::FSFile> f, wasm::FileStat st)
      : f_(std::move(f)), st_(st) {}
  ~TreeFile() override { Close(); }

  bool IsDir() override { return st_.type == wasm::filetype::kDirectory; }
  uint32_t Stat(wasm::FileStat* st) override {
    *st = st_;
    return en::kSuccess;
  }
  uint32_t Readdir(int n, std::vector<wasm::FsDirEntry>* out) override {
    if (!IsDir()) return en::kNotdir;
    auto ents = f_->ReadDir(n);
    out->clear();
    if (!ents && IsEof(ents.error())) return en::kSuccess;
    if (!ents) return TreeErrno(ents.error());
    for (const auto& e : *ents) out->push_back({e.Name(), TreeFileType(e.Type()), 0});
    return en::kSuccess;
  }
  uint32_t Read(std::span<uint8_t> buf, size_t* n) override {
    if (IsDir()) return en::kIsdir;
    auto [got, err] = f_->Read(buf);
    *n = got > 0 ? size_t(got) : 0;
    if (err && !IsEof(err) && *n == 0) return TreeErrno(err);
    return en::kSuccess;
  }
  uint32_t Pread(std::span<uint8_t> buf, uint64_t off, size_t* n) override {
    if (IsDir()) return en::kIsdir;
    auto [got, err] = f_->ReadAt(buf, int64_t(off));
    *n = got > 0 ? size_t(got) : 0;
    if (err && !IsEof(err) && *n == 0) return TreeErrno(err);
    return en::kSuccess;
  }
  uint32_t Seek(int64_t off, int whence, uint64_t* pos) override {
    if (IsDir()) return en::kBadf;
    auto [p, err] = f_->Seek(off, whence);
    if (err) return en::kInval;
    *pos = uint64_t(p);
    return en::kSuccess;
  }
  uint32_t Write(std::span<const uint8_t>, size_t*) override { return en::kRofs; }
  uint32_t Close() override {
    if (f_) {
      f_->Close();
      f_.reset();
    }
    return en::kSuccess;
  }

 private:
  std::unique_ptr<ufs::treefs::FSFile> f_;
  wasm::FileStat st_;
};

class TreeFSMount final : public wasm::FileSystem {
 public:
  explicit TreeFSMount(std::shared_ptr<ufs::treefs::TreeFS> tree) : tree_(std::move(tree)) {}

  uint32_t OpenFile(const std::string& path, const wasm::OpenFlags& flags, uint32_t,
                    std::unique_ptr<wasm::File>* out) override {
    if (flags.write || flags.create || flags.truncate || flags.append) return en::kRofs;
    auto f = tree_->Open(path);
    if (!f) return TreeErrno(f.error());
    auto info = (*f)->Stat();
    if (!info) return TreeErrno(info.error());
    *out = std::make_unique<TreeFile>(std::move(*f), TreeStat(**info));
    return en::kSuccess;
  }
  uint32_t Stat(const std::string& path, wasm::FileStat* st) override {
    auto info = tree_->Stat(path);
    if (!info) return TreeErrno(info.error());
    *st = TreeStat(**info);
    return en::kSuccess;
  }
  uint32_t Mkdir(const std::string&, uint32_t) override { return en::kRofs; }
  uint32_t Rename(const std::string&, const std::string&) override { return en::kRofs; }
  uint32_t Rmdir(const std::string&) override { return en::kRofs; }
  uint32_t Unlink(const std::string&) override { return en::kRofs; }

 private:
  std::shared_ptr<ufs::treefs::TreeFS> tree_;
};

}  // namespace

std::shared_ptr<quickjs::wasm::FileSystem> NewTreeFSMount(
    std::shared_ptr<db::unixfs::treefs::TreeFS> tree) {
  return std::make_shared<TreeFSMount>(std::move(tree));
}

}  // namespace kiln::plugin::host::brisel_quickjs
