#include "core/installation/bindings.h"

#include <sstream>

namespace core::installation {

const std::set<std::string>& KeptNames() {
  static const std::set<std::string> names = {"replays", "panorama_debugger.cfg"};
  return names;
}

const std::vector<std::string>& BindableKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::istringstream in(
        "h i j k l m n o p q r s t u v w x y z a b c d e f g 1 2 3 4 5 6 7 8 9 0 f6 f7 f8 f9 f11 pad_1 "
        "pad_2 pad_3 pad_4 pad_5 pad_6 pad_7 pad_8 pad_9 pad_0");
    for (std::string k; in >> k;) out.push_back(k);
    return out;
  }();
  return keys;
}

const RE2& GameCommandPattern() {
  static const RE2 re(
      "^(Reload|Spectator|Replay|StopReplay|ToggleSpectator|ToggleReplay|SwitchPlayerCam|Shop|Hideout|PostGame|Menu|"
      "Cursor)");
  return re;
}

const RE2& QuotedBlockPattern() {
  static const RE2 re(R"re("([^"]*)"\s*\{([^{}]*)\})re");
  return re;
}

const RE2& KeyValuePattern() {
  static const RE2 re(R"re((?i)"Key2?"\s*"([^"]*)")re");
  return re;
}

const RE2& BindingsPattern() {
  static const RE2 re(R"re("bindings"\s*\{([^{}]*)\})re");
  return re;
}

const RE2& QuotedPairPattern() {
  static const RE2 re(R"re("([^"]*)"\s*"([^"]*)")re");
  return re;
}

}  // namespace core::installation
