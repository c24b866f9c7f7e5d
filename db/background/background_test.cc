#include "db/background/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "db/block/readclass/readclass.h"

namespace db::background {
namespace {

using base::context::Background;
using base::log::MemorySink;

std::string Name(const JobState& s) {
  if (std::holds_alternative<JobState_Waiting>(s.state)) return "waiting";
  if (auto* r = std::get_if<JobState_Running>(&s.state)) {
    return "running " + std::to_string(r->running.value_or_default().attempt);
  }
  if (auto* r = std::get_if<JobState_Retrying>(&s.state)) {
    return "retrying " + r->retrying.value_or_default().error;
  }
  if (std::holds_alternative<JobState_Done>(s.state)) return "done";
  return "none";
}

// Retries after 1 ms, so that tests do not wait out the default schedule.
Config Quick(uint32_t slots = 0) {
  Config c;
  c.run_slots = slots;
  auto& b = c.retry_backoff.emplace();
  b.backoff_kind = util::backoff::BackoffKind_CONSTANT;
  b.constant.emplace().interval = 1;
  return c;
}

class BackgroundTest : public testing::Test {
 protected:
  PublishFn Recorder(std::vector<std::string>& out) {
    return [this, &out](const JobState& s) {
      std::lock_guard lk(mu_);
      out.push_back(Name(s));
    };
  }

  std::mutex mu_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  base::log::Logger le_{sink_};
};

TEST_F(BackgroundTest, FailuresAreRetriedUntilSuccess) {
  JobRunner c(le_, Quick());
  std::vector<std::string> states;
  int calls = 0;
  ASSERT_EQ(c.RunJob(
                Background(), "job-1",
                [&](const Context&) {
                  return ++calls <= 3 ? base::errors::New("try " + std::to_string(calls)) : Error();
                },
                Recorder(states)),
            nullptr);
  EXPECT_EQ(states, (std::vector<std::string>{"waiting", "running 1", "retrying try 1", "waiting",
                                              "running 2", "retrying try 2", "waiting", "running 3",
                                              "retrying try 3", "waiting", "running 4", "done"}));
  auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, base::log::Level::kWarn);
    EXPECT_EQ(entries[i].message, "background job failed: retrying in 1ms");
    EXPECT_EQ(*entries[i].Get("job"), "job-1");
    EXPECT_EQ(*entries[i].Get("error"), "try " + std::to_string(i + 1));
  }
}

TEST_F(BackgroundTest, EndedContextEndsTheJob) {
  // A function that always fails: the job goes on until its context ends.
  JobRunner c(le_, Quick());
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::vector<std::string> states;
  auto record = Recorder(states);
  EXPECT_EQ(c.RunJob(
                ctx, "k", [](const Context&) { return base::errors::New("no"); },
                [&](const JobState& s) {
                  record(s);
                  if (Name(s) == "retrying no" && states.size() > 6) cancel();
                }),
            base::context::Canceled());
  EXPECT_EQ(states.back(), "retrying no");
  EXPECT_EQ(states[4], "running 2");

  // Success reported after the context ended does not count.
  auto [ctx2, cancel2] = base::context::WithCancel(Background());
  std::vector<std::string> states2;
  EXPECT_EQ(c.RunJob(
                ctx2, "k",
                [&](const Context&) {
                  cancel2();
                  return Error();
                },
                Recorder(states2)),
            base::context::Canceled());
  EXPECT_EQ(states2, (std::vector<std::string>{"waiting", "running 1"}));
}

TEST_F(BackgroundTest, OneSlotRunsOneJobAtATime) {
  JobRunner c(le_, Quick(0));
  std::atomic<bool> first_running{false}, first_returned{false};
  std::atomic<bool> release_first{false};
  std::vector<std::string> a, b;
  std::thread ta([&] {
    EXPECT_EQ(c.RunJob(
                  Background(), "a",
                  [&](const Context&) {
                    first_running = true;
                    first_running.notify_all();
                    release_first.wait(false);
                    first_returned = true;
                    return Error();
                  },
                  Recorder(a)),
              nullptr);
  });
  first_running.wait(false);
  bool overlapped = false;
  std::thread tb([&] {
    EXPECT_EQ(c.RunJob(
                  Background(), "b",
                  [&](const Context&) {
                    overlapped = !first_returned;
                    return Error();
                  },
                  Recorder(b)),
              nullptr);
  });
  release_first = true;
  release_first.notify_all();
  ta.join();
  tb.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(b, (std::vector<std::string>{"waiting", "running 1", "done"}));
}

TEST_F(BackgroundTest, JobFunctionsRunMarkedAsBackground) {
  JobRunner c(le_, Quick());
  int seen = 0;
  std::vector<std::string> states;
  ASSERT_EQ(c.RunJob(
                Background(), "k",
                [&](const Context& ctx) {
                  seen = db::block::readclass::ReadClassOf(ctx);
                  return Error();
                },
                Recorder(states)),
            nullptr);
  EXPECT_EQ(seen, 3);
}

TEST(BackgroundConfig, ValidationAndDefaults) {
  EXPECT_EQ(GetRunSlotsOrDefault(nullptr), 1u);
  Config c;
  EXPECT_EQ(GetRunSlotsOrDefault(&c), 1u);
  c.run_slots = 4;
  EXPECT_EQ(GetRunSlotsOrDefault(&c), 4u);
  EXPECT_EQ(Validate(&c), nullptr);
  c.retry_backoff.emplace().backoff_kind = util::backoff::BackoffKind(7);
  EXPECT_EQ(Validate(&c).Message(), "unknown backoff kind: 7");
  EXPECT_EQ(ValidateJob("", [](const Context&) { return Error(); }).Message(),
            "background job key cannot be empty");
  EXPECT_EQ(ValidateJob("k", nullptr).Message(), "background job function cannot be nil");
  EXPECT_EQ(ValidateJob("k", [](const Context&) { return Error(); }), nullptr);
}

TEST(JobState, OneofMembersRoundTrip) {
  JobState s;
  JobRetrying r;
  r.error = "boom";
  r.retry_at.emplace().seconds = 1700000000;
  s.state = JobState_Retrying{r};
  JobState back;
  ASSERT_EQ(back.UnmarshalVT(s.MarshalVT()), nullptr);
  EXPECT_EQ(back, s);
  auto json = s.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"retrying":{"error":"boom","retryAt":"2023-11-14T22:13:20Z"}})");
  // An empty member is still written.
  JobState done;
  done.state = JobState_Done{JobDone()};
  EXPECT_EQ(done.MarshalVT(), std::string("\x22\x00", 2));
}

}  // namespace
}  // namespace db::background
