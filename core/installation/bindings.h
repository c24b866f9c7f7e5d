// Names and patterns over the game's configuration and key bindings (prepared, not used in this
// build).
#pragma once

#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

namespace core::installation {

// "replays" and "panorama_debugger.cfg".
const std::set<std::string>& KeptNames();
// The 51 bindable key names, in order.
const std::vector<std::string>& BindableKeys();
// Commands whose bindings are the game's own.
const RE2& GameCommandPattern();
// A quoted name and a brace block without nested braces (name, block).
const RE2& QuotedBlockPattern();
// "Key" or "Key2" in any case and a quoted value (value).
const RE2& KeyValuePattern();
// "bindings" and a brace block without nested braces (block).
const RE2& BindingsPattern();
// A quoted name and a quoted value (name, value).
const RE2& QuotedPairPattern();

}  // namespace core::installation
