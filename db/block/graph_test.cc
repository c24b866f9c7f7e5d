#include "db/block/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "db/block/memstore.h"

namespace db::block {
namespace {

using base::context::Background;
using proto::runtime::Owned;

// Puts a block with its refs and gives its ref.
BlockRef Put(MemStore& s, const std::string& data, const std::vector<BlockRef>& refs = {}) {
  PutOpts opts;
  for (const BlockRef& r : refs) opts.refs.emplace_back(CloneRef(r));
  opts.refs_known = true;
  auto put = s.PutBlock(Background(), data, &opts);
  EXPECT_TRUE(put.has_value());
  return put->ref;
}

std::string Key(const BlockRef& r) { return MarshalKey(&r); }

// A destination that checks every write against what it already holds: a block arrives only
// after all of its children.
class OrderedStore final : public StoreOps {
 public:
  Result<std::optional<std::string>> GetBlock(const Context& c, const BlockRef& r) override {
    return mem.GetBlock(c, r);
  }
  Result<bool> GetBlockExists(const Context& c, const BlockRef& r) override {
    return mem.GetBlockExists(c, r);
  }
  HashType GetHashType() const override { return mem.GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& c, const BlockRef& r) override {
    return mem.GetStoredBlock(c, r);
  }
  Result<PutResult> PutBlock(const Context& c, std::string_view d, const PutOpts* o) override {
    for (const auto& child : o->refs) {
      if (!*mem.GetBlockExists(c, *child)) out_of_order = true;
    }
    writes.push_back(Key(o->force_block_ref ? *o->force_block_ref : BlockRef()));
    return mem.PutBlock(c, d, o);
  }
  Error RmBlock(const Context& c, const BlockRef& r) override { return mem.RmBlock(c, r); }
  Result<std::optional<BlockStat>> StatBlock(const Context& c, const BlockRef& r) override {
    return mem.StatBlock(c, r);
  }
  Result<bool> Sync(const Context&) override { return true; }

  MemStore mem;
  std::vector<std::string> writes;
  bool out_of_order = false;
};

// A store that counts reads of each block.
class CountingStore final : public StoreOps {
 public:
  explicit CountingStore(StorePtr inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> GetBlock(const Context& c, const BlockRef& r) override {
    return inner_->GetBlock(c, r);
  }
  Result<bool> GetBlockExists(const Context& c, const BlockRef& r) override {
    return inner_->GetBlockExists(c, r);
  }
  HashType GetHashType() const override { return inner_->GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& c, const BlockRef& r) override {
    {
      std::lock_guard lock(mu);
      ++reads[Key(r)];
    }
    return inner_->GetStoredBlock(c, r);
  }
  Result<PutResult> PutBlock(const Context& c, std::string_view d, const PutOpts* o) override {
    return inner_->PutBlock(c, d, o);
  }
  Error RmBlock(const Context& c, const BlockRef& r) override { return inner_->RmBlock(c, r); }
  Result<std::optional<BlockStat>> StatBlock(const Context& c, const BlockRef& r) override {
    return inner_->StatBlock(c, r);
  }
  Result<bool> Sync(const Context&) override { return true; }

  std::mutex mu;
  std::map<std::string, int> reads;

 private:
  StorePtr inner_;
};

// A source that reads through another store and fails every read of its own.
class RedirectStore final : public StoreOps, public CopySource {
 public:
  explicit RedirectStore(StorePtr inner) : inner_(std::move(inner)) {}
  StorePtr GetCopySource() override { return inner_; }
  Result<std::optional<std::string>> GetBlock(const Context&, const BlockRef&) override {
    return base::errors::Fail(base::errors::New("read through the wrong store"));
  }
  Result<bool> GetBlockExists(const Context&, const BlockRef&) override { return false; }
  HashType GetHashType() const override { return net::hash::HashType_UNKNOWN; }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context&, const BlockRef&) override {
    return base::errors::Fail(base::errors::New("read through the wrong store"));
  }
  Result<PutResult> PutBlock(const Context&, std::string_view, const PutOpts*) override {
    return base::errors::Fail(ErrUnavailable);
  }
  Error RmBlock(const Context&, const BlockRef&) override { return nullptr; }
  Result<std::optional<BlockStat>> StatBlock(const Context&, const BlockRef&) override {
    return std::optional<BlockStat>();
  }
  Result<bool> Sync(const Context&) override { return true; }

 private:
  StorePtr inner_;
};

TEST(WalkGraph, ReadsEachReachableBlockOnce) {
  auto mem = std::make_shared<MemStore>();
  BlockRef leaf = Put(*mem, "leaf");
  BlockRef a = Put(*mem, "a", {leaf});
  BlockRef b = Put(*mem, "b", {leaf, BlockRef()});
  BlockRef root = Put(*mem, "root", {a, b, a});
  CountingStore store(mem);

  std::set<std::string> visited;
  Error err = WalkGraph(Background(), store, std::vector<BlockRef>{root, root, BlockRef()}, 2,
                        [&](const BlockRef& r, const StoredBlock&) {
                          EXPECT_TRUE(visited.insert(Key(r)).second);
                          return Error();
                        });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(visited, (std::set<std::string>{Key(leaf), Key(a), Key(b), Key(root)}));
  for (const auto& [k, n] : store.reads) EXPECT_EQ(n, 1);

  // No roots, or only empty ones: nothing is read.
  store.reads.clear();
  EXPECT_FALSE(WalkGraph(Background(), store, {}, 0, nullptr));
  EXPECT_FALSE(WalkGraph(Background(), store, std::vector<BlockRef>{BlockRef()}, 0, nullptr));
  EXPECT_TRUE(store.reads.empty());

  // Skipping the root's refs reads the root alone.
  int seen = 0;
  err = WalkGraph(Background(), store, std::vector<BlockRef>{root}, 0,
                  [&](const BlockRef&, const StoredBlock&) {
                    ++seen;
                    return ErrSkipRefs;
                  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, 1);

  // A visitor's own error stops the walk.
  Error stop = base::errors::New("stop");
  EXPECT_EQ(WalkGraph(Background(), store, std::vector<BlockRef>{root}, 0,
                      [&](const BlockRef&, const StoredBlock&) { return stop; }),
            stop);
}

TEST(WalkGraph, MissingAndUnknownRefsFail) {
  MemStore mem;
  BlockRef gone = *BuildBlockRef("gone", nullptr);
  BlockRef root = Put(mem, "root", {gone});
  Error err = WalkGraph(Background(), mem, std::vector<BlockRef>{root}, 0, nullptr);
  EXPECT_TRUE(base::errors::Is(err, ErrNotFound));
  EXPECT_EQ(err.Message().rfind(MarshalString(&gone) + ": block not found", 0), 0u)
      << err.Message();

  auto put = mem.PutBlock(Background(), "no refs", nullptr);
  err = WalkGraph(Background(), mem, std::vector<BlockRef>{put->ref}, 0, nullptr);
  EXPECT_TRUE(base::errors::Is(err, ErrRefsUnknown));
}

// A random graph of 10,000 blocks, each referring to up to three earlier ones; the root refers
// to every block that nothing else refers to.
struct BigGraph {
  std::shared_ptr<MemStore> src = std::make_shared<MemStore>();
  std::vector<BlockRef> refs;
  BlockRef root;

  BigGraph() {
    std::mt19937 rng(7);
    std::vector<bool> has_parent;
    for (int i = 0; i < 10000; ++i) {
      std::vector<BlockRef> children;
      int n = i == 0 ? 0 : static_cast<int>(rng() % 4);
      for (int j = 0; j < n; ++j) {
        size_t c = rng() % refs.size();
        children.push_back(refs[c]);
        has_parent[c] = true;
      }
      refs.push_back(Put(*src, "block " + std::to_string(i), children));
      has_parent.push_back(false);
    }
    std::vector<BlockRef> tops;
    for (size_t i = 0; i < refs.size(); ++i) {
      if (!has_parent[i]) tops.push_back(refs[i]);
    }
    root = Put(*src, "root", tops);
  }
};

TEST(CopyGraph, CopiesTenThousandBlocksChildrenFirst) {
  BigGraph g;
  OrderedStore dst;
  std::map<std::string, int> completed;
  int visited = 0;
  GraphCopyOptions opts;
  opts.Reads = 64;
  opts.Complete = [&](const Context&, const BlockRef& r) {
    ++completed[Key(r)];
    return Error();
  };
  opts.Visited = [&](const BlockRef&, std::string_view) { ++visited; };
  Error err = CopyGraph(Background(), *g.src, dst, g.root, &opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dst.mem.Len(), g.src->Len());
  EXPECT_EQ(dst.writes.size(), g.src->Len());
  EXPECT_FALSE(dst.out_of_order);
  EXPECT_EQ(dst.writes.back(), Key(g.root));
  EXPECT_EQ(visited, static_cast<int>(g.src->Len()));
  EXPECT_EQ(completed.size(), g.src->Len());
  for (const auto& [k, n] : completed) EXPECT_EQ(n, 1);
  for (const BlockRef& r : g.refs) {
    auto got = dst.mem.GetStoredBlock(Background(), r);
    ASSERT_TRUE(got.has_value() && got->has_value());
    auto want = g.src->GetStoredBlock(Background(), r);
    EXPECT_EQ((*got)->Data, (*want)->Data);
    EXPECT_EQ((*got)->Refs.size(), (*want)->Refs.size());
    EXPECT_TRUE((*got)->RefsKnown);
  }

  // A second copy that asks the destination first reads nothing but the root's answer.
  OrderedStore again;
  opts.Known = [&](const Context& c, std::span<const BlockRef* const> refs) {
    std::vector<bool> out;
    for (const BlockRef* r : refs) out.push_back(*dst.mem.GetBlockExists(c, *r));
    return Result<std::vector<bool>>(out);
  };
  completed.clear();
  visited = 0;
  EXPECT_FALSE(CopyGraph(Background(), *g.src, again, g.root, &opts));
  EXPECT_EQ(again.mem.Len(), 0u);
  EXPECT_EQ(visited, 0);
  EXPECT_TRUE(completed.empty());
}

TEST(CopyGraph, ForgetStillCopiesEverything) {
  BigGraph g;
  OrderedStore dst;
  GraphCopyOptions opts;
  opts.Forget = true;
  opts.Known = [&](const Context& c, std::span<const BlockRef* const> refs) {
    std::vector<bool> out;
    for (const BlockRef* r : refs) out.push_back(*dst.mem.GetBlockExists(c, *r));
    return Result<std::vector<bool>>(out);
  };
  ASSERT_FALSE(CopyGraph(Background(), *g.src, dst, g.root, &opts));
  EXPECT_EQ(dst.mem.Len(), g.src->Len());
  EXPECT_FALSE(dst.out_of_order);
}

TEST(CopyGraph, DiamondReadsAndWritesTheSharedChildOnce) {
  auto mem = std::make_shared<MemStore>();
  BlockRef leaf = Put(*mem, "leaf");
  BlockRef a = Put(*mem, "a", {leaf, leaf});
  BlockRef b = Put(*mem, "b", {leaf});
  BlockRef root = Put(*mem, "root", {a, b});
  CountingStore src(mem);
  OrderedStore dst;
  ASSERT_FALSE(CopyGraph(Background(), src, dst, root, nullptr));
  EXPECT_EQ(dst.writes.size(), 4u);
  EXPECT_EQ(dst.writes.front(), Key(leaf));
  EXPECT_EQ(dst.writes.back(), Key(root));
  EXPECT_FALSE(dst.out_of_order);
  for (const auto& [k, n] : src.reads) EXPECT_EQ(n, 1);
}

TEST(CopyGraph, MissingBlocks) {
  MemStore src;
  BlockRef gone = *BuildBlockRef("gone", nullptr);
  BlockRef whole = Put(src, "whole");
  BlockRef parent = Put(src, "parent", {gone, whole});
  BlockRef root = Put(src, "root", {parent});

  // Without Missing the copy fails, naming the block.
  {
    MemStore dst;
    Error err = CopyGraph(Background(), src, dst, root, nullptr);
    EXPECT_TRUE(base::errors::Is(err, ErrNotFound));
    EXPECT_NE(err.Message().find(MarshalString(&gone)), std::string::npos);
  }
  // With Missing accepting the leaf: its ancestors are written but not reported complete; the
  // whole sibling is.
  {
    MemStore dst;
    std::set<std::string> completed, missing;
    GraphCopyOptions opts;
    opts.Complete = [&](const Context&, const BlockRef& r) {
      completed.insert(Key(r));
      return Error();
    };
    opts.Missing = [&](const Context&, const BlockRef& r) {
      missing.insert(Key(r));
      return Error();
    };
    ASSERT_FALSE(CopyGraph(Background(), src, dst, root, &opts));
    EXPECT_EQ(dst.Len(), 3u);
    EXPECT_EQ(completed, std::set<std::string>{Key(whole)});
    EXPECT_EQ(missing, std::set<std::string>{Key(gone)});

    // Missing's own error ends the copy.
    Error refuse = base::errors::New("refused");
    opts.Missing = [&](const Context&, const BlockRef&) { return refuse; };
    MemStore dst2;
    EXPECT_EQ(CopyGraph(Background(), src, dst2, root, &opts), refuse);
  }
  // A missing root accepted by Missing: nothing written, nothing else called, success.
  {
    MemStore dst;
    int calls = 0, missed = 0;
    GraphCopyOptions opts;
    opts.Complete = [&](const Context&, const BlockRef&) { return ++calls, Error(); };
    opts.Visited = [&](const BlockRef&, std::string_view) { ++calls; };
    opts.Missing = [&](const Context&, const BlockRef&) { return ++missed, Error(); };
    opts.Forget = true;
    EXPECT_FALSE(CopyGraph(Background(), src, dst, gone, &opts));
    EXPECT_EQ(dst.Len(), 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(missed, 1);
  }
}

TEST(CopyGraph, KnownAndEmptyRoots) {
  MemStore src;
  BlockRef leaf = Put(src, "leaf");
  BlockRef root = Put(src, "root", {leaf});
  MemStore dst;
  int calls = 0;
  GraphCopyOptions opts;
  opts.Complete = [&](const Context&, const BlockRef&) { return ++calls, Error(); };
  opts.Visited = [&](const BlockRef&, std::string_view) { ++calls; };
  opts.Known = [&](const Context&, std::span<const BlockRef* const> refs) {
    ++calls;
    return Result<std::vector<bool>>(std::vector<bool>(refs.size(), true));
  };
  EXPECT_FALSE(CopyGraph(Background(), src, dst, BlockRef(), &opts));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(CopyGraph(Background(), src, dst, root, &opts));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dst.Len(), 0u);

  // A known child is neither read nor written.
  int round = 0;
  opts.Known = [&](const Context&, std::span<const BlockRef* const> refs) {
    return Result<std::vector<bool>>(std::vector<bool>(refs.size(), round++ > 0));
  };
  EXPECT_FALSE(CopyGraph(Background(), src, dst, root, &opts));
  EXPECT_EQ(dst.Len(), 1u);

  opts.Known = [](const Context&, std::span<const BlockRef* const>) {
    return Result<std::vector<bool>>(std::vector<bool>{false, false});
  };
  Error err = CopyGraph(Background(), src, dst, root, &opts);
  EXPECT_EQ(err.Message(), "known returned 2 results for 1 refs");
}

TEST(CopyGraph, ReadsThroughTheCopySource) {
  auto mem = std::make_shared<MemStore>();
  BlockRef root = Put(*mem, "root", {Put(*mem, "leaf")});
  RedirectStore src(mem);
  MemStore dst;
  Error err = CopyGraph(Background(), src, dst, root, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dst.Len(), 2u);
}

// Refs that a store reports in a loop can never be completed: the copy says so instead of
// returning success with nothing written.
TEST(CopyGraph, ReferenceLoopIsAnError) {
  MemStore src;
  BlockRef b_ref = *BuildBlockRef("b", nullptr);
  BlockRef a = Put(src, "a", {b_ref});
  Put(src, "b", {a});
  MemStore dst;
  Error err = CopyGraph(Background(), src, dst, a, nullptr);
  EXPECT_TRUE(base::errors::Is(err, ErrReferenceCycle)) << err.Message();
  EXPECT_EQ(dst.Len(), 0u);
}

}  // namespace
}  // namespace db::block
