// Test fixtures over the memory world: manifests written as blocks, refs to them, graph reads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/world/testing/memworld.h"
#include "db/world/types/types.h"
#include "kiln/manifest/world/store.h"
#include "net/peer/signature.pb.h"

namespace kiln::manifest::world::worldtest {

inline ManifestMeta Meta(std::string id, std::string platform, uint64_t rev,
                         std::string build = "release") {
  ManifestMeta m;
  m.manifest_id = std::move(id);
  m.platform_id = std::move(platform);
  m.rev = rev;
  m.build_type = std::move(build);
  return m;
}

// Puts a valid manifest with this meta into the world's block store; its object ref.
inline ObjectRef PutManifest(db::world::testing::MemWorld& w, const ManifestMeta& meta,
                             std::string entry = "main.js") {
  Manifest m;
  m.meta = meta;
  m.entrypoint = std::move(entry);
  auto put = w.store->PutBlock(base::context::Background(), m.MarshalVT(), nullptr);
  EXPECT_TRUE(put) << put.error().Message();
  ObjectRef ref;
  ref.root_ref = put->ref;
  return ref;
}

inline ManifestRef RefOf(const ManifestMeta& meta, const ObjectRef& obj) {
  ManifestRef r;
  r.meta = meta;
  r.manifest_ref = obj;
  return r;
}

inline net::peer::SignedMsg FakeSignature(std::string data) {
  net::peer::SignedMsg s;
  s.data = std::move(data);
  return s;
}

inline std::string TypeOf(db::world::WorldState& ws, std::string_view key) {
  auto t = db::world::types::GetObjectType(base::context::Background(), ws, key);
  EXPECT_TRUE(t);
  return t ? *t : "<error>";
}

inline uint64_t RevOf(db::world::WorldState& ws, std::string_view key) {
  auto os = ws.GetObject(base::context::Background(), key);
  if (!os || !*os) return 0;
  auto rr = (*os)->GetRootRef(base::context::Background());
  return rr ? rr->rev : 0;
}

inline void Link(db::world::WorldState& ws, std::string_view from, std::string_view to,
                 std::string_view label) {
  ASSERT_FALSE(ws.SetGraphQuad(base::context::Background(), NewManifestQuad(from, to, label)));
}

}  // namespace kiln::manifest::world::worldtest
