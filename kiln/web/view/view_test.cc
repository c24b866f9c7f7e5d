#include "kiln/web/view/view.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"

namespace web::view {
namespace {

TEST(WebViewRequests, ValidatePaths) {
  struct Case {
    const char* path;
    const char* why;  // empty: passes
  } cases[] = {
      {"", ""},
      {"x/../y.js", ""},
      {"..x.js", ""},
      {"dist/app.js", ""},
      {"a/../../x.js", "start with '..'"},
      {"..", "start with '..'"},
      {"/../x.js", "be absolute"},
      {"/etc/passwd", "be absolute"},
      {"https://example.invalid/x.js", "be a URL"},
      {"javascript:alert(1)", "be a URL"},
      {"C:\\x.js", "be a URL"},
  };
  for (const Case& tc : cases) {
    const std::string why = tc.why;
    SetRenderModeRequest r;
    r.script_path = tc.path;
    EXPECT_EQ(Validate(r).Message(),
              why.empty() ? "" : "script path cannot " + why + ": " + tc.path);
    SetHtmlLinksRequest l;
    l.set_links["k"].emplace().href = tc.path;
    EXPECT_EQ(Validate(l).Message(),
              why.empty() ? "" : "html link href cannot " + why + ": " + tc.path + " (key: k)");
  }
  SetHtmlLinksRequest absent;
  absent.set_links["k"];
  EXPECT_FALSE(Validate(absent));
}

TEST(WebViewRequests, Forms) {
  RemoveWebViewResponse removed;
  proto::testing::ExpectForms(removed, {.hex = ""});
  removed.removed = true;
  proto::testing::ExpectForms(removed, {.hex = "08 01"});
  SetHtmlLinksRequest a, b;
  a.set_links["k"];
  b.set_links["k"].emplace();
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(String(RenderMode(7)), "7");
  EXPECT_EQ(String(RenderMode_NONE), "RenderMode_NONE");
}

}  // namespace
}  // namespace web::view
