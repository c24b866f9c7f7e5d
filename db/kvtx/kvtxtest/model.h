// Checks of a key-value tree against a std::map holding what it should hold: point reads, the
// keys under a prefix, seeks and batch reads. Callers wrap each check in
// ASSERT_NO_FATAL_FAILURE so that the first difference ends the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/kvtx/kvtx.h"

namespace db::kvtx::kvtxtest {

using Model = std::map<std::string, std::string>;

// The model's keys under prefix, in order or reversed.
inline std::vector<std::string> ModelKeys(const Model& m, std::string_view prefix, bool rev) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    if (HasPrefix(k, prefix)) out.push_back(k);
  }
  if (rev) std::reverse(out.begin(), out.end());
  return out;
}

// The tree holds as many keys as the model, and each of them with its value.
template <class Tree>
void ExpectModelReads(const base::context::Context& ctx, Tree& t, const Model& m) {
  ASSERT_EQ(*t.Size(ctx), m.size());
  for (const auto& [k, v] : m) {
    auto got = t.Get(ctx, k);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_value()) << k;
    ASSERT_EQ(**got, v) << k;
    ASSERT_TRUE(*t.Exists(ctx, k));
  }
}

// A seek to each target lands where the model's lower bound (forwards) or the last key at or
// before it (backwards) is.
template <class Tree>
void ExpectSeeksMatchModel(const base::context::Context& ctx, Tree& t, const Model& m,
                           const std::vector<std::string>& targets) {
  for (const auto& target : targets) {
    for (bool rev : {false, true}) {
      auto it = t.Iterate(ctx, "", true, rev);
      ASSERT_EQ(it->Seek(target), nullptr);
      std::optional<std::string> want;
      if (!rev) {
        auto lb = m.lower_bound(target);
        if (lb != m.end()) want = lb->first;
      } else {
        auto ub = m.upper_bound(target);
        if (ub != m.begin()) want = std::prev(ub)->first;
      }
      ASSERT_EQ(it->Valid(), want.has_value()) << target << " rev " << rev;
      if (want) {
        ASSERT_EQ(it->Key(), *want);
        ASSERT_EQ(*it->Value(), m.at(*want));
      }
    }
  }
}

// A batch read of keys answers as the model does, key by key.
template <class Tree>
void ExpectBatchMatchesModel(const base::context::Context& ctx, Tree& t, const Model& m,
                             const std::vector<std::string>& keys) {
  auto got = t.GetBatch(ctx, keys);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = m.find(keys[i]);
    ASSERT_EQ((*got)[i].has_value(), it != m.end()) << keys[i];
    if (it != m.end()) {
      ASSERT_EQ(*(*got)[i], it->second);
    }
  }
}

}  // namespace db::kvtx::kvtxtest
