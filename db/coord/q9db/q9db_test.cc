#include "db/coord/q9db/q9db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/task/task.h"
#include "db/coord/inmem/inmem.h"
#include "net/testing/hex.h"

namespace db::coord::q9db {
namespace {

namespace fs = std::filesystem;
using base::context::Background;

using net::testing::Hex;

class Q9dbCoord : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ost-coord-q9db-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "v.db").string();
    auto db = db::q9db::DB::Open(path_, {});
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    inner_ = std::make_shared<inmem::Coordinator>();
    c_ = std::make_unique<Coordinator>(db_.get(), inner_);
  }
  void TearDown() override {
    c_.reset();
    EXPECT_EQ(db_->Close(), nullptr);
    fs::remove_all(dir_);
  }
  void Commit() {
    auto tx = db_->NewTransaction(ctx_, true);
    ASSERT_EQ((*tx)->Set(ctx_, "k", "v"), nullptr);
    ASSERT_EQ((*tx)->Commit(ctx_), nullptr);
  }

  Context ctx_ = Background();
  fs::path dir_;
  std::string path_;
  std::unique_ptr<db::q9db::DB> db_;
  std::shared_ptr<inmem::Coordinator> inner_;
  std::unique_ptr<Coordinator> c_;
  Scope a_{"vol", "objs", "p1", ""};
};

TEST_F(Q9dbCoord, GenerationsAreCommitSequenceNumbers) {
  Commit();
  Scope keyed = a_;
  keyed.key = "k1";
  auto cap = c_->Capability(ctx_, a_);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->backend, "q9db");
  EXPECT_TRUE(cap->generations);
  EXPECT_EQ(cap->generation, db_->Seq());
  auto kcap = c_->Capability(ctx_, keyed);
  EXPECT_FALSE(kcap->generations);
  EXPECT_EQ(kcap->generation, db_->Seq());
  auto snap = c_->Snapshot(ctx_, a_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->generation, db_->Seq());

  auto l = c_->TryAcquireWriteLease(ctx_, keyed);
  ASSERT_TRUE(l && *l);
  EXPECT_TRUE(base::errors::Is((*l)->Publish(ctx_, Event{}).error(), ErrUnsupported()));
  EXPECT_EQ((*l)->Release(ctx_), nullptr);
  EXPECT_EQ((*l)->Release(ctx_), nullptr);

  // A watch from the current sequence reports the next commit; one from below reports at once.
  auto w = c_->Watch(ctx_, a_, db_->Seq());
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->Events().TryRecv());
  Commit();
  auto ev = (*w)->Events().Recv(ctx_);
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->generation, db_->Seq());
  EXPECT_EQ((*w)->Close(), nullptr);
  auto w2 = c_->Watch(ctx_, a_, 0);
  bool commit_event = false;
  while (!commit_event) {
    auto e = (*w2)->Events().Recv(ctx_);
    ASSERT_TRUE(e && *e);
    commit_event = (*e)->generation == db_->Seq() && (*e)->process_id.empty();
  }
  EXPECT_EQ((*w2)->Close(), nullptr);
}

TEST_F(Q9dbCoord, LeasesHoldAcrossProcesses) {
  // Another process holds the scope's database lease (any participant maps to it).
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string child = Q9DB_CHILD, name = Hex(LeaseName({"vol", "objs", "other", ""}));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::execl(child.c_str(), child.c_str(), "lease", path_.c_str(), name.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  char taken = 0;
  ASSERT_EQ(::read(p[0], &taken, 1), 1);
  ASSERT_EQ(taken, 1);

  auto l = c_->TryAcquireWriteLease(ctx_, a_);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, nullptr) << "held in the other process";
  auto in = inner_->TryAcquireWriteLease(ctx_, a_);
  ASSERT_TRUE(in && *in) << "the in-process lease was given back";
  EXPECT_EQ((*in)->Release(ctx_), nullptr);

  // The waiting form returns once the other process is gone.
  auto got = base::wait::WaitCh::Make();
  LeasePtr waited;
  base::task::Start([&] {
    auto w = c_->WaitAcquireWriteLease(ctx_, a_);
    if (w) waited = *w;
    got.Close();
  });
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(p[0]);
  got.Wait();
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->Release(ctx_), nullptr);
}

}  // namespace
}  // namespace db::coord::q9db
