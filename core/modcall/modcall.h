// The call contracts between mods: which mod owns an interface and the methods it serves.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace core::modcall {

struct Contract {
  std::string Owner;
  std::vector<std::string> Methods;
  bool Builtin = false;
};

// Interface name to contract.
const std::map<std::string, Contract>& Contracts();

}  // namespace core::modcall
