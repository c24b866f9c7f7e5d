#include <gtest/gtest.h>

#include "kiln/web/electron/desktop-runtime/status.h"
#include "proto/testing/forms.h"

namespace web::electron::desktop_runtime {
namespace {

namespace tray = ::kiln::desktop::tray;
using proto::testing::Bytes;
using proto::testing::Forms;
using proto::testing::Hex;

TEST(DesktopRuntimeState, PresenceListsAndCopies) {
  // An absent sub-record is not an empty one.
  DesktopRuntimeState absent, empty;
  EXPECT_TRUE(absent.EqualVT(empty));
  empty.listener.emplace();
  EXPECT_FALSE(absent.EqualVT(empty));
  DesktopRuntimeState upd, cli;
  upd.update.emplace();
  cli.cli_install.emplace();
  EXPECT_FALSE(absent.EqualVT(upd));
  EXPECT_FALSE(absent.EqualVT(cli));
  EXPECT_EQ(Hex(upd.MarshalVT()), "52 00");

  // An empty slot equals an item with every field at its default; lengths must match.
  DesktopRuntimeState slot, item, longer;
  slot.sessions.emplace_back();
  item.sessions.emplace_back().emplace();
  EXPECT_TRUE(slot.EqualVT(item));
  longer.sessions.emplace_back().emplace();
  longer.sessions.emplace_back().emplace();
  EXPECT_FALSE(item.EqualVT(longer));

  // A copy is deep, and keeps an absent update absent.
  DesktopRuntimeState src;
  src.sessions.emplace_back().emplace().label = "Home";
  auto copy = src.CloneVT();
  EXPECT_FALSE(copy.update);
  copy.sessions[0]->label = "Work";
  EXPECT_EQ(src.sessions[0]->label, "Home");
}

TEST(DesktopRuntimeState, WireAndJsonForms) {
  DesktopRuntimeActivityItem a;
  a.id = "sync-0";
  a.state = DESKTOP_RUNTIME_ACTIVITY_STATE_DONE;
  a.updated_at_unix_ms = 1700000000000;
  proto::testing::ExpectForms(
      a, {.hex = "0A 06 73 79 6E 63 2D 30 20 03 28 80 D0 95 FF BC 31",
          .json = R"({"id":"sync-0","state":3,"updatedAtUnixMs":"1700000000000"})"});
  DesktopRuntimeListenerStatus l;
  l.connected_clients = 3;
  EXPECT_EQ(l.MarshalJSON().value(), R"({"connectedClients":3})");

  // Unknown bytes are kept, written again after the known fields, and count for equality.
  DesktopRuntimeActivityItem with_unknown, plain;
  ASSERT_FALSE(with_unknown.UnmarshalVT(Bytes("48 01 0A 01 78")));
  ASSERT_FALSE(plain.UnmarshalVT(Bytes("0A 01 78")));
  EXPECT_EQ(Hex(with_unknown.MarshalVT()), "0A 01 78 48 01");
  EXPECT_FALSE(with_unknown.EqualVT(plain));

  DesktopRuntimeNavigationItem nav;
  EXPECT_EQ(nav.UnmarshalVT(Bytes("2A 00")).Message(), "proto: wrong wireType = 2 for field Active");

  EXPECT_EQ(String(DesktopRuntimeReachability(7)), "7");
  DesktopRuntimeReachability r{};
  EXPECT_FALSE(UnmarshalText("DESKTOP_RUNTIME_REACHABILITY_REACHABLE", &r));
  EXPECT_EQ(r, DESKTOP_RUNTIME_REACHABILITY_REACHABLE);
  r = {};
  EXPECT_FALSE(UnmarshalText("2", &r));
  EXPECT_EQ(r, 2);
}

TEST(DesktopRuntimeState, TrayIconAndSummary) {
  EXPECT_EQ(TrayIconStateFor(DESKTOP_RUNTIME_HEALTH_QUITTING), tray::DESKTOP_TRAY_ICON_STATE_QUITTING);
  EXPECT_EQ(TrayIconStateFor(DesktopRuntimeHealth(7)), tray::DESKTOP_TRAY_ICON_STATE_NORMAL);
  EXPECT_EQ(TrayIconStateFor(DESKTOP_RUNTIME_HEALTH_STARTING), tray::DESKTOP_TRAY_ICON_STATE_NORMAL);
  EXPECT_EQ(TrayIconStateFor(DESKTOP_RUNTIME_HEALTH_SYNCING), tray::DESKTOP_TRAY_ICON_STATE_ACTIVE);

  struct Case {
    const char* name;
    std::optional<ListenerReport> listener;
    bool running_activity, attention;
    std::string text;
    int health, lifecycle;
  } cases[] = {
      {"no listener", std::nullopt, false, false, "Running", 2, 2},
      {"listening", ListenerReport{true, "/run/s", 0}, false, false, "Running", 2, 2},
      {"syncing", std::nullopt, true, false, "Syncing", 3, 2},
      {"attention over syncing", std::nullopt, true, true, "Needs attention", 4, 2},
      {"starting", ListenerReport{false, "/run/s", 0}, true, true, "Starting", 1, 1},
      {"disconnected", ListenerReport{false, "", 0}, true, true, "Disconnected", 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRuntimeState st;
    if (c.listener) st.listener = NewListenerStatus(*c.listener);
    auto& done = st.activity.emplace_back().emplace();
    done.state = DESKTOP_RUNTIME_ACTIVITY_STATE_DONE;
    if (c.running_activity) {
      st.activity.emplace_back().emplace().state = DESKTOP_RUNTIME_ACTIVITY_STATE_RUNNING;
    }
    if (c.attention) st.attention_items.emplace_back().emplace();
    SetStatusSummary(st);
    EXPECT_EQ(st.status_text, c.text);
    EXPECT_EQ(st.health, c.health);
    EXPECT_EQ(st.lifecycle, c.lifecycle);
  }
}

TEST(DesktopRuntimeListenerStatus, FromTheReport) {
  struct Case {
    ListenerReport report;
    int reachability;
    std::string label, detail;
  } cases[] = {
      {{true, "/run/s", 0}, 2, "CLI reachable", "Ready"},
      {{true, "/run/s", 1}, 2, "CLI reachable", "1 CLI client connected"},
      {{true, "", 3}, 2, "CLI reachable", "3 CLI clients connected"},
      {{false, "/run/s", 0}, 1, "CLI starting", "Waiting for listener"},
      {{false, "", 0}, 3, "CLI unavailable", "Listener socket unavailable"},
  };
  for (const Case& c : cases) {
    auto got = NewListenerStatus(c.report);
    EXPECT_EQ(got.reachability, c.reachability);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.socket_path, c.report.socket_path);
    EXPECT_EQ(got.connected_clients, c.report.connected_clients);
  }
}

TEST(DesktopRuntimeStatusItems, Forms) {
  proto::testing::ExpectForms(DesktopRuntimeUpdateStatus(), {.hex = "", .json = "{}"});
  proto::testing::ExpectForms(DesktopRuntimeActionItem(), {.hex = "", .json = "{}"});

  // A severity outside the table survives every form.
  DesktopRuntimeAttentionItem grave;
  grave.severity = DesktopRuntimeSeverity(7);
  proto::testing::ExpectForms(
      grave, {.hex = "10 07", .json = R"({"severity":7})",
              .text = R"(DesktopRuntimeAttentionItem {severity: "7"})"});
  EXPECT_EQ(String(grave.severity), "7");
  auto named = grave.MarshalJSON(proto::runtime::JsonWriteOptions::WithEnums(
      proto::runtime::JsonWriteOptions::Enums::kNames));
  EXPECT_EQ(named.value(), R"({"severity":"7"})");
  DesktopRuntimeAttentionItem back;
  ASSERT_FALSE(back.UnmarshalJSON(*named));
  EXPECT_EQ(back.severity, 7);
  for (const char* bad : {R"({"severity":true})", R"({"severity":[1]})", R"({"severity":{}})"}) {
    DesktopRuntimeAttentionItem r;
    EXPECT_NE(r.UnmarshalJSON(bad).Message().find("invalid value type for enum"), std::string::npos)
        << bad;
  }

  // Unknown field 9 of an action item comes back after field 7.
  DesktopRuntimeActionItem act, act_plain;
  ASSERT_FALSE(act.UnmarshalVT(Bytes("48 05 38 01")));
  ASSERT_FALSE(act_plain.UnmarshalVT(Bytes("38 01")));
  EXPECT_EQ(Hex(act.MarshalVT()), "38 01 48 05");
  EXPECT_FALSE(act.EqualVT(act_plain));
  // enabled false is written nowhere.
  DesktopRuntimeActionItem off;
  off.id = "copy-cli-socket";
  EXPECT_EQ(off.MarshalJSON().value(), R"({"id":"copy-cli-socket"})");
  EXPECT_EQ(Hex(off.MarshalVT()), Hex(Bytes("0A 0F") + "copy-cli-socket"));

  DesktopRuntimeUpdateStatus ready;
  ASSERT_FALSE(ready.UnmarshalVT(Bytes("08 02")));
  EXPECT_TRUE(ready.ready);

  // Reading a label into a record that holds a label and a detail replaces only the label.
  DesktopRuntimeUpdateStatus held;
  held.label = "Update ready";
  held.detail = "1.2.3";
  ASSERT_FALSE(held.UnmarshalVT(Bytes("1A 01 78")));
  EXPECT_EQ(held.label, "x");
  EXPECT_EQ(held.detail, "1.2.3");

  DesktopRuntimeCLIInstallSummary cli;
  EXPECT_EQ(cli.UnmarshalVT(Bytes("0A 00")).Message(), "proto: wrong wireType = 2 for field Status");
  EXPECT_EQ(String(DESKTOP_CLI_INSTALL_TARGET_PATH_STATE_BLOCKED),
            "DESKTOP_CLI_INSTALL_TARGET_PATH_STATE_BLOCKED");
  EXPECT_EQ(String(DESKTOP_CLI_INSTALL_ACTION_KIND_SELECT_TARGET),
            "DESKTOP_CLI_INSTALL_ACTION_KIND_SELECT_TARGET");
}

}  // namespace
}  // namespace web::electron::desktop_runtime
