// A stand-in desktop program for the relay tests: "apply <staged>" updates this executable,
// "remove <targets...>" starts a removal relay, and any start reports what it saw on standard
// output. The install folder of the removal check comes from OST_TEST_INSTALL_DIR.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/selfupdate/selfupdate.h"

namespace su = desktop::selfupdate;

int main(int argc, char** argv) {
  const char* install = std::getenv("OST_TEST_INSTALL_DIR");
  base::errors::Error removal = su::RunRemoval(
      [](const std::vector<std::string>& targets) {
        for (const auto& t : targets) {
          base::errors::Error err = su::RemoveExecutable(t);
          std::printf("removed %s %s\n", t.c_str(), err ? err.Message().c_str() : "ok");
        }
        std::fflush(stdout);
      },
      install ? install : "");
  if (removal) {
    std::printf("removal failed: %s\n", removal.Message().c_str());
    return 1;
  }
  su::RunRelay();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "apply" && argc > 2) {
    base::errors::Error err = su::Apply(argv[2], {"report", "after-update"});
    if (err) std::printf("apply failed: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  }
  if (mode == "remove") {
    base::errors::Error err = su::StartRemoval(std::vector<std::string>(argv + 2, argv + argc));
    if (err) std::printf("start removal failed: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  }
  std::printf("started mark=%d cleanup=%s args=", su::UpdateRelayMark() ? 1 : 0,
              std::getenv(su::kRelayCleanup) ? "set" : "unset");
  for (int i = 1; i < argc; i++) std::printf("%s%s", i > 1 ? "," : "", argv[i]);
  std::printf("\n");
  return 0;
}
