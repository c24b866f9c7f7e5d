// The web runtime's fixed vocabulary: its enumerations' tables and its controllers' version.
#include <gtest/gtest.h>

#include "kiln/plugin/handle-web-view/version.h"
#include "kiln/web/document/document.pb.h"
#include "kiln/web/document/version.h"
#include "kiln/web/fetch/service/version.h"
#include "kiln/web/runtime/runtime.pb.h"
#include "kiln/web/view/handler/version.h"

namespace {

template <class E>
void ExpectTable(const proto::runtime::EnumDesc& desc,
                 std::vector<std::pair<int32_t, std::string_view>> rows) {
  ASSERT_EQ(desc.by_number.size(), rows.size());
  ASSERT_EQ(desc.by_name.size(), rows.size());
  for (const auto& [n, name] : rows) {
    EXPECT_EQ(desc.Name(n), std::optional(name));
    EXPECT_EQ(desc.Number(name), std::optional(n));
    E v{};
    EXPECT_FALSE(UnmarshalText(name, &v));
    EXPECT_EQ(static_cast<int32_t>(v), n);
  }
}

TEST(WebVocabulary, EnumerationTables) {
  ExpectTable<web::document::WorkerMode>(web::document::WorkerMode_Desc(),
                                         {{0, "WORKER_MODE_DEFAULT"},
                                          {1, "WORKER_MODE_SHARED"},
                                          {2, "WORKER_MODE_DEDICATED"}});
  ExpectTable<web::runtime::WebRuntimeClientType>(
      web::runtime::WebRuntimeClientType_Desc(),
      {{0, "WebRuntimeClientType_UNKNOWN"},
       {1, "WebRuntimeClientType_WEB_DOCUMENT"},
       {2, "WebRuntimeClientType_SERVICE_WORKER"},
       {3, "WebRuntimeClientType_WEB_WORKER"}});
  ExpectTable<web::runtime::WebRenderer>(web::runtime::WebRenderer_Desc(),
                                         {{0, "WEB_RENDERER_DEFAULT"},
                                          {1, "WEB_RENDERER_ELECTRON"},
                                          {2, "WEB_RENDERER_SAUCER"}});
  // Only the full names are in the table.
  EXPECT_FALSE(web::runtime::WebRuntimeClientType_Desc().Number("WEB_DOCUMENT"));
  EXPECT_FALSE(web::runtime::WebRuntimeClientType_Desc().Number("UNKNOWN"));
  EXPECT_EQ(web::runtime::String(web::runtime::WebRenderer(9)), "9");
}

TEST(WebVocabulary, ControllerVersions) {
  for (const auto* v : {&web::document::ControllerVersion(), &web::fetch::service::ControllerVersion(),
                        &web::view::handler::ControllerVersion(),
                        &kiln::plugin::handle_web_view::ControllerVersion()}) {
    EXPECT_EQ(v->String(), "0.0.1");
    EXPECT_EQ(v->Major(), 0u);
    EXPECT_EQ(v->Minor(), 0u);
    EXPECT_EQ(v->Patch(), 1u);
  }
}

}  // namespace
