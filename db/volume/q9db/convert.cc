// Conversion of volume files of the older single-file B+tree format: every key and value of its
// bucket "mirel" is copied into a new database beside the file, the copy is proven complete and
// equal by order-independent BLAKE3 digests of both sides, and the new file is renamed over the
// old one (the directory is synced after the rename). A failed conversion leaves the older file.
#include <chrono>
#include <cstring>
#include <filesystem>

#include "db/volume/q9db/legacy.h"
#include "db/volume/q9db/q9db.h"
#include "platform/file/file.h"
#include "util/blake3/blake3.h"
#include "util/fnv/fnv.h"

namespace db::volume::q9db {

namespace errors = base::errors;
namespace fs = std::filesystem;

const Error& ErrInvalidLegacy() {
  static const Error e = errors::New("invalid database");
  return e;
}

namespace {

constexpr uint32_t kLegacyMagic = 0xED0CDAED;
constexpr uint16_t kBranchPage = 0x01, kLeafPage = 0x02, kMetaPage = 0x04;
constexpr uint32_t kBucketLeaf = 0x01;
constexpr size_t kPageHeader = 16, kElement = 16, kMetaSize = 64;
constexpr int kMaxDepth = 64;
constexpr int64_t kCommitValueBytes = 64 << 20;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

}  // namespace

void LegacyDigest::Add(std::string_view key, std::string_view value) {
  util::blake3::Hasher h;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(uint64_t(key.size()) >> (8 * i));
  h.Update(len, 8).Update(key).Update(value);
  std::array<uint8_t, 32> out;
  h.Output().Read(out);
  for (size_t i = 0; i < 32; ++i) x[i] ^= out[i];
  ++n;
}

Result<LegacyStore> LegacyStore::Open(const std::string& path) {
  auto f = platform::file::File::Open(path, true);
  if (!f) return errors::Fail(f.error());
  LegacyStore s;
  s.f_ = std::make_shared<platform::file::File>(std::move(*f));
  // The older format locks its file while it is open: taking the lock makes this open exclusive.
  auto locked = s.f_->Lock(0, false);
  if (!locked) return errors::Fail(locked.error());
  if (!*locked) return errors::Fail(errors::New("older volume file is in use"));
  auto size = s.f_->Size();
  if (!size) return errors::Fail(size.error());
  s.size_ = *size;
  // Two meta pages: the valid one of the higher transaction id counts.
  uint64_t best_tx = 0;
  bool found = false;
  uint32_t page_size = 4096;
  for (int m = 0; m < 2; ++m) {
    uint8_t buf[kPageHeader + kMetaSize];
    uint64_t off = m == 0 ? 0 : page_size;
    auto r = s.f_->ReadAt(buf, off);
    if (r.err) break;
    const uint8_t* meta = buf + kPageHeader;
    if (!(Le16(buf + 8) & kMetaPage) || Le32(meta) != kLegacyMagic) continue;
    if (util::fnv::Hash64(std::span<const uint8_t>(meta, 56)) != Le64(meta + 56)) continue;
    uint32_t ps = Le32(meta + 8);
    if (ps < 512 || ps > (1u << 20)) continue;
    if (m == 0) page_size = ps;
    uint64_t tx = Le64(meta + 48);
    if (!found || tx > best_tx) {
      found = true;
      best_tx = tx;
      s.page_size_ = ps;
      s.root_ = Le64(meta + 16);
    }
  }
  if (!found) return errors::Fail(ErrInvalidLegacy());
  return s;
}

Result<std::string> LegacyStore::Page(uint64_t id) const {
  if (id < 2 || id >= size_ / page_size_) {
    return errors::Fail(errors::Errorf("older volume page {} out of range", id));
  }
  if (++reads_ > size_ / page_size_) {
    return errors::Fail(errors::New("older volume tree reads a page more than once"));
  }
  std::string head(kPageHeader, '\0');
  uint64_t off = id * page_size_;
  if (auto r = f_->ReadAt({reinterpret_cast<uint8_t*>(head.data()), head.size()}, off); r.err) {
    return errors::Fail(r.err);
  }
  uint64_t overflow = Le32(reinterpret_cast<const uint8_t*>(head.data()) + 12);
  uint64_t len = (overflow + 1) * page_size_;
  if (off + len > size_) return errors::Fail(errors::Errorf("older volume page {} is cut", id));
  std::string page(len, '\0');
  if (auto r = f_->ReadAt({reinterpret_cast<uint8_t*>(page.data()), page.size()}, off); r.err) {
    return errors::Fail(r.err);
  }
  return page;
}

Error LegacyStore::Walk(std::string_view page, int depth, const VisitFn& fn) const {
  if (depth > kMaxDepth) return errors::New("older volume tree is too deep");
  if (page.size() < kPageHeader) return errors::New("older volume page is too short");
  auto* p = reinterpret_cast<const uint8_t*>(page.data());
  uint16_t flags = Le16(p + 8), count = Le16(p + 10);
  if (kPageHeader + size_t(count) * kElement > page.size()) {
    return errors::New("older volume page holds more elements than fit");
  }
  for (size_t i = 0; i < count; ++i) {
    size_t at = kPageHeader + i * kElement;
    const uint8_t* e = p + at;
    if (flags & kBranchPage) {
      auto child = Page(Le64(e + 8));
      if (!child) return child.error();
      if (Error err = Walk(*child, depth + 1, fn)) return err;
    } else if (flags & kLeafPage) {
      uint64_t pos = Le32(e + 4), ks = Le32(e + 8), vs = Le32(e + 12);
      if (at + pos + ks + vs > page.size()) return errors::New("older volume element is cut");
      std::string_view key = page.substr(at + pos, ks), val = page.substr(at + pos + ks, vs);
      if (Error err = fn(key, val, (Le32(e) & kBucketLeaf) != 0)) return err;
    } else {
      return errors::Errorf("older volume page of kind {:#x} in a tree", flags);
    }
  }
  return nullptr;
}

Error LegacyStore::ForEach(std::string_view bucket, const PairFn& fn) const {
  reads_ = 0;
  auto root = Page(root_);
  if (!root) return root.error();
  std::string found;
  bool has = false;
  Error err = Walk(*root, 0, [&](std::string_view k, std::string_view v, bool is_bucket) -> Error {
    if (is_bucket && k == bucket) {
      found.assign(v);
      has = true;
    }
    return nullptr;
  });
  if (err || !has) return err;
  if (found.size() < 16) return errors::New("older volume bucket record is too short");
  uint64_t broot = Le64(reinterpret_cast<const uint8_t*>(found.data()));
  auto pairs = [&](std::string_view k, std::string_view v, bool is_bucket) -> Error {
    return is_bucket ? nullptr : fn(k, v);
  };
  if (broot == 0) return Walk(std::string_view(found).substr(16), 0, pairs);
  auto page = Page(broot);
  if (!page) return page.error();
  return Walk(*page, 0, pairs);
}

Result<bool> IsLegacyFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto f = platform::file::File::Open(path, true);
  if (!f) return errors::Fail(f.error());
  uint8_t magic[4];
  auto r = f->ReadAt(magic, 16);
  if (r.err) {
    if (errors::Is(r.err, platform::file::ErrEOF())) return false;
    return errors::Fail(r.err);
  }
  return Le32(magic) == kLegacyMagic;
}

Error RemoveLegacyLocks(const std::string& path) {
  for (const auto& p : {path + "-lock", path + "-lock-coord"}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return errors::Errorf("remove {}: {}", p, ec.message());
  }
  return nullptr;
}

namespace {

// Copies the bucket into db and returns the digest of what it read.
Result<LegacyDigest> CopyLegacy(const Context& ctx, const LegacyStore& old, db::q9db::DB& db) {
  LegacyDigest sum;
  ::db::kvtx::TxPtr tx;
  int64_t bytes = 0;
  Error err = old.ForEach(kLegacyBucket, [&](std::string_view k, std::string_view v) -> Error {
    if (Error e = ctx.Err()) return e;
    sum.Add(k, v);
    if (!tx) {
      auto t = db.NewTransaction(ctx, true);
      if (!t) return t.error();
      tx = std::move(*t);
      bytes = 0;
    }
    if (Error e = tx->Set(ctx, k, v)) return e;
    bytes += static_cast<int64_t>(v.size());
    if (bytes >= kCommitValueBytes) {
      Error e = tx->Commit(ctx);
      tx.reset();
      return e;
    }
    return nullptr;
  });
  if (!err && tx) err = tx->Commit(ctx);
  if (tx) tx->Discard();
  if (err) return errors::Fail(err);
  return sum;
}

Error VerifyCopy(const Context& ctx, db::q9db::DB& db, const LegacyDigest& want) {
  auto tx = db.NewTransaction(ctx, false);
  if (!tx) return tx.error();
  LegacyDigest got;
  Error err = (*tx)->ScanPrefix(ctx, "", [&](std::string_view k, std::string_view v) {
    got.Add(k, v);
    return Error();
  });
  (*tx)->Discard();
  if (err) return err;
  if (got.n != want.n || got.x != want.x) {
    return errors::Errorf("converted volume holds {} keys that do not match the {} bolt keys",
                          got.n, want.n);
  }
  return nullptr;
}

}  // namespace

Error ConvertLegacyWith(const Context& ctx, const base::log::Logger& le, const std::string& path,
                        const ConvertHooks& hooks) {
  auto legacy = IsLegacyFile(path);
  if (!legacy || !*legacy) return legacy ? nullptr : legacy.error();
  auto old = LegacyStore::Open(path);
  if (!old) {
    if (errors::Is(old.error(), ErrInvalidLegacy())) return RemoveLegacyLocks(path);
    return old.error();
  }
  le.WithField("path", path).Info("converting bolt volume to q9db");
  auto start = std::chrono::steady_clock::now();
  std::string tmp = path + ".converting";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (ec) return errors::Errorf("remove {}: {}", tmp, ec.message());
  auto opened = db::q9db::DB::Open(tmp, {});
  if (!opened) return opened.error();
  auto& db = **opened;
  Error step;
  auto sum = CopyLegacy(ctx, *old, db);
  if (!sum) {
    step = sum.error();
  } else {
    if (hooks.after_copy) hooks.after_copy(db);
    step = VerifyCopy(ctx, db, *sum);
  }
  Error closed = db.Close();
  opened->reset();
  if (step || closed) {
    Error removed;
    fs::remove(tmp, ec);
    if (ec) removed = errors::Errorf("remove {}: {}", tmp, ec.message());
    return errors::Join({step, closed, removed});
  }
  if (hooks.before_rename) {
    if (Error e = hooks.before_rename()) return e;
  }
  *old = LegacyStore();
  fs::rename(tmp, path, ec);
  if (ec) return errors::Errorf("rename {} to {}: {}", tmp, path, ec.message());
  // Without the directory's sync a crash could bring back the older file's entry.
  std::string dir = fs::path(path).parent_path().string();
  if (Error e = platform::file::SyncDir(dir.empty() ? "." : dir)) return e;
  le.WithField("path", path)
      .WithField("elapsed", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count())
      .Info("converted bolt volume to q9db");
  return RemoveLegacyLocks(path);
}

Error ConvertLegacy(const Context& ctx, const base::log::Logger& le, const std::string& path) {
  return ConvertLegacyWith(ctx, le, path, {});
}

}  // namespace db::volume::q9db
