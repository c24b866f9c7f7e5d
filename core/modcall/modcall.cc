#include "core/modcall/modcall.h"

namespace core::modcall {

const std::map<std::string, Contract>& Contracts() {
  static const std::map<std::string, Contract> table = {
      {"FreestyleDrillsV1", {"freestyle", {"ListDrills", "Drill", "SaveDrillProgress", "ListDrillProgress"}, false}},
      {"FreestyleRoutesV1",
       {"freestyle",
        {"ListPlaylists", "ReadRoute", "ReadPlaylist", "RouteGhost", "RouteBoard", "DailyRoute", "RouteMoves",
         "SelectPlaylist", "VotePlaylist", "TagRoute", "RemoveRouteTime", "LearnRouteMoves", "Draw"},
        false}},
      {"PersistV1", {"Ostravine", {"Get", "GetMany", "Update"}, true}},
  };
  return table;
}

}  // namespace core::modcall
