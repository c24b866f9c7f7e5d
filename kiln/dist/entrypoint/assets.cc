#include "kiln/dist/entrypoint/assets.h"

#include <cstring>
#include <filesystem>

#include "platform/file/file.h"
#include "platform/syserr/syserr.h"

namespace kiln::dist::entrypoint {

using base::errors::Fail;

namespace {

class MemoryAssetFile final : public AssetFile {
 public:
  explicit MemoryAssetFile(std::string_view data) : data_(data) {}
  base::conn::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off < 0) return {0, base::errors::New("negative offset")};
    if (static_cast<uint64_t>(off) >= data_.size()) return {0, base::conn::Eof()};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    return {n, n < buf.size() ? base::conn::Eof() : Error()};
  }
  Result<uint64_t> Size() const override { return data_.size(); }
  Error Close() override { return nullptr; }

 private:
  std::string_view data_;
};

class OsAssetFile final : public AssetFile {
 public:
  explicit OsAssetFile(platform::file::File f) : f_(std::move(f)) {}
  base::conn::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off < 0) return {0, base::errors::New("negative offset")};
    platform::file::IoResult r = f_.ReadAt(buf, static_cast<uint64_t>(off));
    if (r.err == platform::file::ErrEOF()) return {r.n, base::conn::Eof()};
    return {r.n, r.err};
  }
  Result<uint64_t> Size() const override { return f_.Size(); }
  Error Close() override { return f_.IsOpen() ? f_.Close() : Error(); }

 private:
  platform::file::File f_;
};

}  // namespace

const Error& ErrAssetNotExist() {
  static const Error err = base::errors::New("file does not exist");
  return err;
}

Result<std::unique_ptr<AssetFile>> MemoryAssetFS::Open(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) {
    return Fail(base::errors::Wrap(ErrAssetNotExist(), "open " + std::string(name)));
  }
  return std::make_unique<MemoryAssetFile>(it->second);
}

Result<std::unique_ptr<AssetFile>> OpenOsAssetFile(const std::string& path) {
  auto f = platform::file::File::OpenReadOnly(path);
  if (!f) {
    if (platform::syserr::IsNotExist(f.error())) {
      return Fail(base::errors::WithCause(f.error().Message(), ErrAssetNotExist()));
    }
    return Fail(f.error());
  }
  return std::make_unique<OsAssetFile>(std::move(*f));
}

Result<std::unique_ptr<AssetFile>> NativeAssetFS::Open(std::string_view name) const {
  auto opened =
      fs_ ? fs_->Open(name) : Result<std::unique_ptr<AssetFile>>(Fail(ErrAssetNotExist()));
  if (opened || name != kAssetsTabvat || !base::errors::Is(opened.error(), ErrAssetNotExist())) {
    return opened;
  }
  auto exe = executable_();
  if (!exe) return Fail(exe.error());
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
  if (ec) return Fail(base::errors::Errorf("resolve {}: {}", *exe, ec.message()));
  return OpenOsAssetFile((resolved.parent_path() / std::string(kAssetsTabvat)).string());
}

Result<std::string> ReadAsset(const AssetFS& fs, std::string_view name, size_t max_len) {
  auto f = fs.Open(name);
  if (!f) return Fail(f.error());
  auto size = (*f)->Size();
  if (!size) {
    (void)(*f)->Close();
    return Fail(size.error());
  }
  if (*size > max_len) {
    (void)(*f)->Close();
    return Fail(base::errors::Errorf("{} is {} bytes, more than {}", name, *size, max_len));
  }
  std::string data(*size, '\0');
  base::conn::IoResult r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(data.data()), data.size()}, 0);
  Error close_err = (*f)->Close();
  if (r.err && !(r.n == data.size() && r.err == base::conn::Eof())) return Fail(r.err);
  if (close_err) return Fail(close_err);
  return data;
}

}  // namespace kiln::dist::entrypoint
