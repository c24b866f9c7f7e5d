#include "db/q9db/commitlog.h"

#include <gtest/gtest.h>

namespace db::q9db {
namespace {

Record Commit(uint64_t seq, std::vector<std::string> keys) {
  Record r;
  r.seq = seq;
  auto own = std::make_shared<std::string>();
  for (auto& k : keys) own->append(k);
  size_t at = 0;
  for (auto& k : keys) {
    r.ops.push_back({std::string_view(*own).substr(at, k.size()), Value::Inline("v"), false});
    at += k.size();
  }
  r.own = own;
  return r;
}

TEST(CommitLog, Windows) {
  CommitLog log(10);
  ReadSet all;
  all.all = true;
  EXPECT_FALSE(log.Changed(10, 10, all)) << "no commit since the snapshot";
  Record jump;
  jump.seq = 11;
  jump.kind = kJump;
  log.Add(std::vector<Record>{jump, Commit(12, {"ab"}), Commit(13, {})});
  EXPECT_FALSE(log.Changed(12, 13, all)) << "records that changed no key";
  EXPECT_TRUE(log.Changed(11, 13, all));

  ReadSet rs;
  rs.keys.insert("zz");
  rs.prefixes.push_back("a");
  EXPECT_TRUE(log.Changed(10, 13, rs)) << "prefix a covers ab";
  ReadSet other;
  other.keys.insert("ab0");
  EXPECT_FALSE(log.Changed(10, 13, other));
  EXPECT_TRUE(log.Changed(10, 14, other)) << "beyond what the log holds";
  EXPECT_TRUE(log.Changed(9, 13, other)) << "older than the window";

  log.Add(Commit(12, {"ab0"}));  // already added by the other path
  EXPECT_FALSE(log.Changed(10, 13, other));

  log.Jump(20);
  EXPECT_TRUE(log.Changed(13, 20, other));
  EXPECT_FALSE(log.Changed(20, 20, other));
  EXPECT_EQ(log.from(), 20u);
}

TEST(CommitLog, MemoryBudgetDropsOldest) {
  CommitLog log(0);
  std::string big(1 << 20, 'k');
  for (uint64_t s = 1; s <= 10; s++) log.Add(Commit(s, {big + char('0' + s)}));
  EXPECT_GT(log.from(), 1u);
  ReadSet none;
  none.keys.insert("nothing");
  EXPECT_TRUE(log.Changed(0, 10, none));
  EXPECT_FALSE(log.Changed(log.from(), 10, none));
}

}  // namespace
}  // namespace db::q9db
