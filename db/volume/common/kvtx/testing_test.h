// What the block volume's tests share: volumes over a memory store and over a database file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/testing/tempdir.h"
#include "db/block/gc/keys.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/q9db/db.h"
#include "db/store/kvkey/kvkey.h"
#include "db/volume/common/kvtx/volume.h"

namespace db::volume::common::kvtx::testing {

inline std::string TempPath(const std::string& name) {
  static int n = 0;
  return base::testing::ProcessDir("ost-kvvol") + "/" + name + std::to_string(n++);
}

inline std::shared_ptr<const store::kvkey::Config> DiskLayout() {
  return std::make_shared<const store::kvkey::Config>(store::kvkey::DefaultConfig());
}

// The key-value store under a test: memory, or a database file reopened at will.
struct Backing {
  bool disk = false;
  std::string path;
  std::shared_ptr<::db::kvtx::Store> kv;

  static Backing Mem() { return {false, {}, std::make_shared<::db::kvtx::inmem::Store>()}; }
  static Backing Disk(const std::string& name) {
    Backing b{true, TempPath(name), nullptr};
    b.Reopen();
    return b;
  }
  void Reopen() {
    if (!disk) return;
    kv.reset();
    db::q9db::Options o;
    o.single_process = true;
    auto d = db::q9db::DB::Open(path, o);
    EXPECT_TRUE(d) << d.error().Message();
    kv = std::shared_ptr<db::q9db::DB>(std::move(*d));
  }
  HookFn CloseHook() {
    if (!disk) return nullptr;
    auto d = std::static_pointer_cast<db::q9db::DB>(kv);
    return [d] { return d->Close(); };
  }
};

inline Result<VolumePtr> Open(Backing& b, std::shared_ptr<const store::kvtx::Config> conf = {},
                              bool no_generate = false, bool no_write = false) {
  return NewVolume(base::context::Background(), "test/kvvol", DiskLayout(), b.kv, std::move(conf),
                   no_generate, no_write, nullptr, b.CloseHook());
}

// A store that holds its writes like any other but does not promise atomic commits.
class PlainStore final : public ::db::kvtx::Store {
 public:
  Result<::db::kvtx::TxPtr> NewTransaction(const Context& ctx, bool write) override {
    return mem.NewTransaction(ctx, write);
  }
  ::db::kvtx::inmem::Store mem;
};

inline block::PutOpts Known(std::initializer_list<block::BlockRef> refs = {}) {
  block::PutOpts o;
  o.refs_known = true;
  for (const auto& r : refs) o.refs.emplace_back(r);
  return o;
}

// A batch entry of data whose references (kids) are declared known.
inline block::PutBatchEntry KnownEntry(const std::string& data,
                                       std::vector<block::BlockRef> kids = {}) {
  block::PutBatchEntry e;
  e.Data = data;
  e.Ref = *block::BuildBlockRef(data, nullptr);
  e.RefsKnown = true;
  for (const auto& k : kids) e.Refs.emplace_back(k);
  return e;
}

inline std::string Node(const block::BlockRef& r) { return block::gc::BlockIRI(&r); }

}  // namespace db::volume::common::kvtx::testing
