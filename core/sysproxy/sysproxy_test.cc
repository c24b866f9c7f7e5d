// The proxy rules as a table, the settings' text form, the environment's precedence, and the
// watcher of the key tree.
#include "core/sysproxy/sysproxy.h"

#include <gtest/gtest.h>

#include "core/testing/tempdir.h"
#include "platform/regkey/regkey.h"

namespace core::sysproxy {
namespace {

using core::testing::TempHome;

std::string Decide(const SettingsPtr& s, const std::string& url) {
  auto u = platform::http::ParseUrl(url);
  EXPECT_TRUE(u) << url;
  auto p = ProxyFor(s, *u);
  return p ? p->String() : "direct";
}

TEST(SysProxy, Rules) {
  auto one = ParseSettings(true, " proxy.lan:3128 ", "", "");
  auto split = ParseSettings(true, "http=h:1;https=s:2 socks=k:3;ftp=f:4", "", "");
  auto socks = ParseSettings(true, "socks=k:1080", "", "");
  auto bypass = ParseSettings(true, "p:8", "<local>; *.corp.example ;10.1.*;Intra:8080", "");
  auto pac_only = ParseSettings(false, "ignored:1", "", "http://wpad/proxy.pac");
  struct Case {
    const SettingsPtr* s;
    const char* url;
    const char* want;
  } cases[] = {
      {&one, "http://example.com/x", "http://proxy.lan:3128"},
      {&one, "https://example.com/x", "http://proxy.lan:3128"},
      {&split, "https://example.com", "http://s:2"},
      {&split, "wss://example.com", "http://s:2"},
      {&split, "ws://example.com", "http://h:1"},
      {&socks, "https://example.com", "socks5://k:1080"},
      {&bypass, "http://intranet/", "direct"},
      {&bypass, "http://a.corp.example/", "direct"},
      {&bypass, "http://corp.example/", "http://p:8"},
      {&bypass, "http://10.1.2.3/", "direct"},
      {&bypass, "http://10.2.0.1/", "http://p:8"},
      {&bypass, "http://intra:8080/", "direct"},
      {&bypass, "http://intra.x:8080/", "http://p:8"},
      {&one, "http://127.0.0.1:9/", "direct"},
      {&one, "http://[::1]:9/", "direct"},
      {&one, "http://localhost/", "direct"},
      {&one, "http://app.localhost/", "direct"},
      {&pac_only, "http://example.com/", "direct"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(*c.s, c.url), c.want) << c.url;
  EXPECT_EQ(ParseSettings(false, "p:1", "", " "), nullptr);
  EXPECT_EQ(ParseSettings(true, "ftp=f:1;=;gopher://x:1", "", ""), nullptr);
  EXPECT_EQ(Decide(nullptr, "http://example.com"), "direct");
}

TEST(SysProxy, TextForm) {
  EXPECT_EQ(String(nullptr), "none");
  EXPECT_EQ(String(ParseSettings(true, "u:secret@all:1 https=s:2 socks=socks://k:3", "", "http://wpad/p.pac")),
            "all=http://u:xxxxx@all:1 https=http://s:2 socks=socks5://k:3 pac=http://wpad/p.pac (not followed)");
  EXPECT_EQ(String(ParseSettings(false, "", "", "http://wpad/p.pac")), "pac=http://wpad/p.pac (not followed)");
}

TEST(SysProxy, Match) {
  struct Case {
    const char* p;
    const char* t;
    bool want;
  } cases[] = {{"a.b", "a.b", true},     {"a.b", "a.bc", false},  {"*.b", "a.b", true},   {"*.b", "b", false},
               {"a*c*e", "abcde", true}, {"a*c*e", "ace", true},  {"a*c*e", "aec", false}, {"*", "", true},
               {"ab*ba", "aba", false}};
  for (const Case& c : cases) EXPECT_EQ(match(c.p, c.t), c.want) << c.p << " " << c.t;
}

TEST(SysProxy, EnvironmentFirst) {
  TempHome t;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) t.Set(v, "");
  auto url = [](const char* u) { return *platform::http::ParseUrl(u); };
  EXPECT_FALSE(*FromEnvironment(url("http://example.com")));
  t.Set("http_proxy", "envproxy:3128");
  t.Set("NO_PROXY", "skip.example, .internal");
  EXPECT_EQ((*FromEnvironment(url("http://example.com")))->String(), "http://envproxy:3128");
  EXPECT_FALSE(*FromEnvironment(url("https://example.com")));
  EXPECT_FALSE(*FromEnvironment(url("http://skip.example")));
  EXPECT_FALSE(*FromEnvironment(url("http://a.internal")));
  t.Set("HTTPS_PROXY", "ftp://bad:1");
  EXPECT_FALSE(FromEnvironment(url("https://example.com")));
}

TEST(SysProxy, WatcherFollowsTheKey) {
  TempHome t;
  auto log_sink = std::make_shared<base::log::MemorySink>();
  auto log = std::make_shared<std::atomic<std::shared_ptr<const base::log::Logger>>>(
      std::make_shared<const base::log::Logger>(log_sink));
  {
    Watcher missing("Software\\Nothing", log);
    EXPECT_EQ(missing.Current(), nullptr);
    ASSERT_EQ(log_sink->Entries().size(), 1u);
    EXPECT_EQ(log_sink->Entries()[0].message, "system proxy settings unreadable; connecting directly");
  }
  auto key = platform::regkey::Key::Create(kSettingsKey);
  ASSERT_TRUE(key);
  ASSERT_FALSE(key->WriteDword("ProxyEnable", 1));
  ASSERT_FALSE(key->WriteString("ProxyServer", "first:1"));
  Watcher w(kSettingsKey, log);
  EXPECT_EQ(String(w.Current()), "all=http://first:1");
  // Each write is one change; wait for the readings it causes.
  ASSERT_FALSE(key->WriteString("ProxyServer", "second:2"));
  w.WaitReadings(2);
  EXPECT_EQ(String(w.Current()), "all=http://second:2");
  ASSERT_FALSE(key->WriteString("ProxyServer", "second:2"));
  w.WaitReadings(3);
  ASSERT_FALSE(key->WriteDword("ProxyEnable", 0));
  w.WaitReadings(4);
  EXPECT_EQ(w.Current(), nullptr);
  std::vector<std::string> changes;
  for (const auto& e : log_sink->Entries()) {
    if (e.message.rfind("system proxy changed: ", 0) == 0) changes.push_back(e.message);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"system proxy changed: all=http://second:2", "system proxy changed: none"}));
}

}  // namespace
}  // namespace core::sysproxy
