#include "kiln/plugin/host/scheduler/status.h"

#include <gtest/gtest.h>


namespace kiln::plugin::host::scheduler {
namespace {

using base::context::Background;

const PluginStatus* Find(const StatusTable& t, std::string_view id, std::string_view key) {
  auto snap = t.GetPluginStatusCtr()->GetValue();
  for (const auto& p : snap->plugins) {
    if (p->plugin_id == id && p->instance_key == key) return p.get();
  }
  return nullptr;
}

TEST(PluginStatusTable, ErrorsFollowTheLoadState) {
  StatusTable t;
  t.SetPluginStatus("core", "", PluginState_REQUESTED);
  t.RecordPluginStatusError("core", "", kStageStartupRefs, base::errors::New("2 skipped"));
  t.RecordPluginStatusError("core", "", kStagePrepare, base::context::Canceled());
  ASSERT_TRUE(Find(t, "core", ""));
  EXPECT_EQ(Find(t, "core", "")->last_error_message, "startup manifest refs: 2 skipped");
  EXPECT_TRUE(Find(t, "core", "")->last_error_at);

  // Pending and ended publications keep the error; another stage's clear leaves it.
  t.SetPluginStatus("core", "", PluginState_REQUESTED);
  t.ClearPluginStatusErrorStage("core", "", kStageDownload);
  EXPECT_EQ(Find(t, "core", "")->last_error_message, "startup manifest refs: 2 skipped");
  t.ClearPluginStatusErrorStage("core", "", kStageStartupRefs);
  EXPECT_EQ(Find(t, "core", "")->last_error_message, "");

  t.RecordPluginStatusError("core", "", kStagePrepare, base::errors::New("boom"));
  // Exposure clears the error.
  t.UpdatePluginStatus("core", "", PluginState_RUNNING, {}, std::nullopt, false, true);
  EXPECT_TRUE(Find(t, "core", "")->running);
  EXPECT_EQ(Find(t, "core", "")->last_error_message, "");

  // An error without a record makes a requested one.
  t.RecordPluginStatusError("new", "", kStageFetch, base::errors::New("x"));
  EXPECT_EQ(Find(t, "new", "")->state, PluginState_REQUESTED);
}

TEST(PluginStatusTable, InstanceKeysAndRemoval) {
  StatusTable t;
  t.SetPluginStatus("core", "a", PluginState_RUNNING);
  t.SetPluginStatus("core", "", PluginState_REQUESTED);
  auto snap = t.GetPluginStatusCtr()->GetValue();
  ASSERT_EQ(snap->plugins.size(), 2u);
  EXPECT_EQ(snap->plugins[0]->instance_key, "") << "the empty key sorts first";
  EXPECT_TRUE(t.IsPluginRunning("core"));
  EXPECT_FALSE(PluginsRunningOrError(snap, {"core"}).first)
      << "waiting looks only at the empty instance key";

  t.RecordPluginManifestRecoveryStatus("core", "a", std::nullopt, std::nullopt, {});
  EXPECT_EQ(t.GetPluginStatusCtr()->GetValue()->manifest_recovery.size(), 1u);
  t.SetPluginStatus("core", "a", PluginState_UNKNOWN);
  snap = t.GetPluginStatusCtr()->GetValue();
  EXPECT_EQ(snap->plugins.size(), 1u);
  EXPECT_TRUE(snap->manifest_recovery.empty());
}

TEST(PluginStatusTable, RecoveryCountsAndSummaries) {
  StatusTable t;
  manifest::world::EligibilityList cands(5);
  const char* states[] = {"unsafe", "quarantined", "ignored", "eligible", "unsafe"};
  for (size_t i = 0; i < cands.size(); ++i) {
    cands[i].object_key = "k" + std::to_string(i);
    cands[i].eligibility = states[i];
  }
  t.RecordPluginManifestRecoveryStatus("core", "", std::nullopt, std::nullopt, cands);
  const auto& rec = t.GetPluginStatusCtr()->GetValue()->manifest_recovery.at(0);
  EXPECT_EQ(rec->skipped_candidate_count, 3u);
  EXPECT_EQ(rec->quarantined_candidate_count, 1u);
  EXPECT_EQ(rec->ignored_candidate_count, 1u);
  EXPECT_EQ(rec->skipped_candidate_summary, "k0 unsafe ; k1 quarantined ; k4 unsafe ");
}

TEST(PluginStatusTable, WaitPluginsRunning) {
  StatusTable t;
  EXPECT_FALSE(t.WaitPluginsRunning(Background(), {}));
  EXPECT_FALSE(t.WaitPluginsRunning(Background(), {""}));
  t.SetPluginStatus("core", "", PluginState_RUNNING);
  EXPECT_FALSE(t.WaitPluginsRunning(Background(), {"core"}));

  t.RecordPluginStatusError("ui", "", kStagePrepare, base::errors::New("bad"));
  Error err = t.WaitPluginsRunning(Background(), {"core", "ui"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plugin ui failed: prepare plugin: bad");

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel(nullptr);
  EXPECT_TRUE(base::errors::Is(t.WaitPluginsRunning(ctx, {"absent"}), base::context::Canceled()));
}

TEST(StartupWaitBudget, MarksOnlyAnIncompleteRegistration) {
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le(sink);
  util::ccontainer::CContainer<PluginLoadState> st;
  MarkStartupWaitBudgetExhausted(st, std::chrono::seconds(90), le);
  EXPECT_TRUE(st.GetValue().GetStartupBudgetExhausted());
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(*sink->Entries()[0].Get("startup_wait_budget"), "1m30s");

  util::ccontainer::CContainer<PluginLoadState> done(
      PluginLoadState("root", nullptr, InitialCapabilityRegistrationState::kComplete, nullptr,
                      false));
  MarkStartupWaitBudgetExhausted(done, std::chrono::seconds(60), le);
  EXPECT_FALSE(done.GetValue().GetStartupBudgetExhausted());
  EXPECT_EQ(sink->Entries().size(), 1u);
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
