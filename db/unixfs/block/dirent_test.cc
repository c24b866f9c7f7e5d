#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "db/block/memstore.h"
#include "db/unixfs/block/tree_testing.h"
#include "db/unixfs/block/node.h"

namespace db::unixfs::block {
namespace {

namespace ue = unixfs::errors;
using db::block::MemStore;

using testing::Entry;
using testing::Ts;

std::vector<std::string> Names(const DirentList& l) {
  std::vector<std::string> out;
  for (const auto& d : l) out.push_back(d ? d->rec.name : "<nil>");
  return out;
}

TEST(UnixFSDirents, SearchInByteOrder) {
  auto n = NewFSNode(NodeType_DIRECTORY, 0, nullptr);
  auto view = n->Entries(Cursor());
  EXPECT_EQ(view->LookupDirent("x"), std::make_pair(DirentPtr(), size_t(0)));
  for (const char* name : {"a0", "Z", "ab", "a"}) view->AppendDirent(Entry(name));
  view->SortDirents();
  EXPECT_EQ(Names(*n->dirents), (std::vector<std::string>{"Z", "a", "a0", "ab"}));
  struct Case {
    const char* name;
    int64_t idx;
    bool found;
  } cases[] = {{"Z", 0, true}, {"a", 1, true}, {"a00", 3, false}, {"b", 4, false}, {"", 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(view->SearchDirents(c.name), std::make_pair(c.idx, c.found)) << c.name;
  }
  DirentSlice none(nullptr, Cursor());
  EXPECT_EQ(none.SearchDirents("a"), std::make_pair(int64_t(-1), false));
  EXPECT_EQ(view->FollowDirentAsCursor(0).error(), ue::ErrOutOfBounds());
  EXPECT_FALSE(view->RemoveDirents({"nope", "zz"}));

  EXPECT_FALSE(view->ApplySubBlock(7, Entry("q")));
  EXPECT_EQ(n->dirents->size(), 8u);
  EXPECT_EQ(std::count(n->dirents->begin(), n->dirents->end(), nullptr), 3);
  EXPECT_EQ(view->ApplySubBlock(1, NewFSNode(NodeType_FILE, 0, nullptr)).Message(),
            "dirent slice sub-block must be a dirent");

  auto ok = Entry("fine");
  EXPECT_FALSE(Validate(&ok->rec));  // an empty node_ref is valid
  EXPECT_EQ(Validate(static_cast<const Dirent*>(nullptr)).Message(), "dirent cannot be nil");
}

// A directory block in a memory store, its children files told apart by their times.
struct Dir {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  Context ctx;

  db::block::RefPtr Build(const std::vector<std::string>& names) {
    auto [tx, root] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    auto node = NewFSNode(NodeType_DIRECTORY, 0, Ts(1));
    root.SetBlock(node, true);
    auto view = node->Entries(root.FollowSubBlock(5));
    for (size_t i = 0; i < names.size(); i++) {
      Cursor sub = view->AppendDirent(Entry(names[i]));
      sub.FollowRef(2, nullptr).SetBlock(NewFSNode(NodeType_FILE, 0, Ts(100 + int64_t(i))), true);
    }
    view->SortDirents();
    auto w = tx->Write(ctx, false);
    EXPECT_FALSE(w.err) << w.err.Message();
    return w.ref;
  }

  // Name to the child's time, read from a fresh transaction; every node checked.
  std::map<std::string, int64_t> Read(db::block::RefPtr ref) {
    auto [tx, root] = db::block::NewTransaction(store, nullptr, ref, nullptr);
    auto dir = FetchCheckFSNode(ctx, root, NodeType_DIRECTORY);
    EXPECT_FALSE(dir.err) << dir.err.Message();
    std::map<std::string, int64_t> out;
    if (!dir.node) return out;
    auto view = dir.node->Entries(root.FollowSubBlock(5));
    for (size_t i = 0; i < view->Len(); i++) {
      auto child = view->FollowDirentAsCursor(i);
      EXPECT_TRUE(child.has_value());
      auto got = FetchCheckFSNode(ctx, child->first, NodeType_FILE);
      EXPECT_FALSE(got.err) << got.err.Message();
      if (got.node) out[child->second->rec.name] = got.node->rec.mod_time->seconds;
    }
    return out;
  }
};

TEST(UnixFSDirents, RemoveFirstAndLastKeepsEachCursorWithItsEntry) {
  Dir d;
  auto ref = d.Build({"a", "b", "c", "d", "e"});
  auto [tx, root] = db::block::NewTransaction(d.store, nullptr, ref, nullptr);
  auto dir = FetchCheckFSNode(d.ctx, root, NodeType_DIRECTORY);
  auto view = dir.node->Entries(root.FollowSubBlock(5));
  // Cursors on every entry first, so that the removal has to move them.
  for (size_t i = 0; i < 5; i++) ASSERT_TRUE(view->FollowDirentAsCursor(i));
  EXPECT_TRUE(view->RemoveDirents({"a", "a", "e"}));
  EXPECT_EQ(Names(*dir.node->dirents), (std::vector<std::string>{"b", "c", "d"}));
  // Change d through the cursor at its new index.
  auto dc = view->FollowDirentAsCursor(2);
  ASSERT_EQ(dc->second->rec.name, "d");
  dc->first.SetBlock(NewFSNode(NodeType_FILE, 0, Ts(999)), true);
  auto w = tx->Write(d.ctx, false);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(d.Read(w.ref), (std::map<std::string, int64_t>{{"b", 101}, {"c", 102}, {"d", 999}}));

  auto [tx2, root2] = db::block::NewTransaction(d.store, nullptr, w.ref, nullptr);
  auto dir2 = FetchCheckFSNode(d.ctx, root2, NodeType_DIRECTORY);
  auto view2 = dir2.node->Entries(root2.FollowSubBlock(5));
  EXPECT_TRUE(view2->RemoveDirents({"b", "c", "d"}));
  EXPECT_EQ(view2->Len(), 0u);
  auto w2 = tx2->Write(d.ctx, false);
  ASSERT_FALSE(w2.err);
  EXPECT_TRUE(d.Read(w2.ref).empty());
}

// Removals, appends and child changes through views with cursors, against a map of what each
// name should hold after the commit.
TEST(UnixFSDirents, RandomizedEditsMatchTheModel) {
  std::mt19937 rng(42);
  for (int round = 0; round < 40; round++) {
    Dir d;
    std::map<std::string, int64_t> model;
    std::vector<std::string> names;
    int count = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < count; i++) {
      std::string name(1 + rng() % 2, static_cast<char>('a' + rng() % 6));
      if (model.contains(name)) continue;
      model[name] = 100 + static_cast<int64_t>(names.size());
      names.push_back(name);
    }
    auto ref = d.Build(names);
    ASSERT_EQ(d.Read(ref), model);
    for (int step = 0; step < 4; step++) {
      auto [tx, root] = db::block::NewTransaction(d.store, nullptr, ref, nullptr);
      auto dir = FetchCheckFSNode(d.ctx, root, NodeType_DIRECTORY);
      ASSERT_TRUE(dir.node) << dir.err.Message();
      auto view = dir.node->Entries(root.FollowSubBlock(5));
      // Touch some entries so that they hold cursors, and change some children.
      for (size_t i = 0; i < view->Len(); i++) {
        if (rng() % 2) continue;
        auto c = view->FollowDirentAsCursor(i);
        ASSERT_TRUE(c);
        if (rng() % 3 == 0) {
          int64_t t = 1000 + static_cast<int64_t>(rng() % 1000);
          c->first.SetBlock(NewFSNode(NodeType_FILE, 0, Ts(t)), true);
          model[c->second->rec.name] = t;
        }
      }
      std::vector<std::string> rm;
      for (const auto& [name, t] : model) {
        if (rng() % 3 == 0) rm.push_back(name);
      }
      if (rng() % 2) rm.push_back("zz-absent");
      std::sort(rm.begin(), rm.end());
      bool removed = view->RemoveDirents(rm);
      bool want_removed = false;
      for (const auto& n : rm) want_removed |= model.erase(n) > 0;
      EXPECT_EQ(removed, want_removed);
      // Add a few names at the end of the list, then sort.
      for (int k = 0; k < 2; k++) {
        std::string name = "n" + std::to_string(rng() % 5);
        if (model.contains(name)) continue;
        int64_t t = 5000 + static_cast<int64_t>(rng() % 1000);
        Cursor sub = view->AppendDirent(Entry(name));
        sub.FollowRef(2, nullptr).SetBlock(NewFSNode(NodeType_FILE, 0, Ts(t)), true);
        model[name] = t;
      }
      view->SortDirents();
      auto w = tx->Write(d.ctx, false);
      ASSERT_FALSE(w.err) << w.err.Message();
      ref = w.ref;
      ASSERT_EQ(d.Read(ref), model) << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace db::unixfs::block
