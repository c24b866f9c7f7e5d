// A stored tree in a memory store for tests: a transaction at its root, commits that reopen it,
// and a listing of the whole tree as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/block/memstore.h"
#include "db/unixfs/block/tree.h"

namespace db::unixfs::block::testing {

inline TimestampPtr Ts(int64_t s) {
  TimestampPtr t;
  t.emplace().seconds = s;
  return t;
}

inline DirentPtr Entry(const std::string& name, NodeType t = NodeType_FILE) {
  auto d = std::make_shared<DirentBlock>();
  d->rec.name = name;
  d->rec.node_type = t;
  return d;
}

struct TreeFixture {
  std::shared_ptr<db::block::MemStore> store = std::make_shared<db::block::MemStore>();
  Context ctx;
  db::block::TxPtr tx;
  FSTreePtr root;
  db::block::RefPtr ref;

  TreeFixture() {
    Cursor at;
    std::tie(tx, at) = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    auto node = NewFSNode(NodeType_DIRECTORY, 0755, Ts(1));
    at.SetBlock(node, true);
    root = std::make_shared<FSTree>(ctx, node, at);
    Commit();
  }
  // Writes the transaction and opens a new one at the new root.
  void Commit() {
    auto w = tx->Write(ctx, false);
    ASSERT_FALSE(w.err) << w.err.Message();
    Reopen(w.ref);
  }
  void Reopen(db::block::RefPtr at_ref) {
    ref = std::move(at_ref);
    Cursor at;
    std::tie(tx, at) = db::block::NewTransaction(store, nullptr, ref, nullptr);
    auto t = FSTree::New(ctx, at, NodeType_UNKNOWN);
    ASSERT_TRUE(t) << t.error().Message();
    root = *t;
  }
  // Every node below tree, depth first: "name/" for a directory, "name=size" for a file,
  // "name->target" for a link, with the modification time in brackets when with_times.
  std::string Dump(const FSTreePtr& tree, bool with_times = false, const std::string& prefix = "") {
    std::string out;
    auto stream = tree->Readdir();
    EXPECT_TRUE(stream) << stream.error().Message();
    if (!stream || !*stream) return out;
    while ((*stream)->Next()) {
      auto child = (*stream)->FollowEntry();
      EXPECT_FALSE(child.err) << child.err.Message();
      if (!child.tree) continue;
      std::string name = prefix + child.dirent->rec.name;
      const FSNodeBlock& n = *child.tree->GetFSNode();
      std::string t = with_times ? "[" + std::to_string(n.rec.GetModTime().seconds) + "]" : "";
      switch (n.Type()) {
        case NodeType_DIRECTORY:
          out += name + "/" + t + " " + Dump(child.tree, with_times, name + "/");
          break;
        case NodeType_FILE:
          out += name + "=" + std::to_string(n.file ? n.file->rec.total_size : 0) + t + " ";
          break;
        case NodeType_SYMLINK: {
          const FSPath* p = n.symlink && n.symlink->target ? &n.symlink->target->rec : nullptr;
          out += name + "->" + JoinPath(p ? p->nodes : Path{}, p && p->absolute) + t + " ";
          break;
        }
        default:
          break;
      }
    }
    return out;
  }
  std::string Dump(bool with_times = false) { return Dump(root, with_times); }
};

}  // namespace db::unixfs::block::testing
