#include "kiln/plugin/pluginid/pluginid.h"

#include <gtest/gtest.h>

#include "net/hash/hash.h"

namespace kiln::plugin::pluginid {
namespace {

std::string RootText() {
  net::hash::Hash h = net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, 'm'));
  return net::hash::MarshalString(&h);
}

TEST(PluginID, Validate) {
  for (std::string ok : {std::string("core"), std::string("a"), std::string("a-1"),
                         std::string("0x"), std::string(63, 'z')}) {
    EXPECT_FALSE(Validate(ok, false)) << ok;
  }
  for (std::string bad : {"Core", "-a", "a-", "a_b", "a.b", "a/b"}) {
    std::string text = Validate(bad, false).Message();
    EXPECT_TRUE(text.starts_with("invalid plugin id: ")) << bad << ": " << text;
    EXPECT_NE(text.find("lower case"), std::string::npos) << text;
  }
  EXPECT_EQ((Validate(std::string(64, 'z'), false)).Message(),
            "invalid plugin id: length 64 cannot be greater than 63");
  EXPECT_EQ(Validate("", false).Message(), "plugin id cannot be empty");
  EXPECT_FALSE(Validate("", true));
}

TEST(PluginID, ArtifactIDs) {
  std::string root = RootText();
  EXPECT_EQ(PluginArtifactID("core", ""), "core");
  EXPECT_EQ(PluginArtifactID("core", root), "core/manifest/" + root);

  auto parsed = ParsePluginArtifactID("core/manifest/" + root, false);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->plugin_id, "core");
  EXPECT_EQ(parsed->manifest_root, root);

  auto empty = ParsePluginArtifactID("", true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->plugin_id, "");
  EXPECT_EQ(empty->manifest_root, "");

  struct Case {
    std::string in;
    bool allow_empty;
    std::string want;  // a trailing ": " or "*" compares the prefix; "!" any error
  } cases[] = {
      {"", false, "plugin id cannot be empty"},
      {"/manifest/" + root, true, "plugin id cannot be empty"},
      {"core/manifest/", false, "!"},
      {"core/manifest/" + root + "/manifest/" + root, false, "!"},
      {"Core", false, "invalid plugin id: "},
      {"core/manifest/" + std::string(600, '1'), false, "manifest root text is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePluginArtifactID(c.in, c.allow_empty);
    ASSERT_FALSE(r);
    std::string got = r.error().Message();
    if (c.want == "!") continue;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A digest of the wrong length under a known type is refused by the hash check.
  net::hash::Hash short_hash = net::hash::NewHash(net::hash::HashType_SHA256, "abc");
  auto r = ParsePluginArtifactID("core/manifest/" + net::hash::MarshalString(&short_hash), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "expected hash length 32 != 3");
}

}  // namespace
}  // namespace kiln::plugin::pluginid
