// Game definition rules: the checks of a game, its page and its map markers, the catalogue
// predicates, and the local host selection and course runtime checks. A null record reads as an
// empty one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "proto/runtime/record.h"
#include "sdk/ostravine/game.pb.h"

namespace ostravine {

using base::errors::Error;

inline constexpr std::string_view kGameDefinitionTypeID = "ostravine/game-definition";
inline std::string_view TypeID(const GameDefinition*) { return kGameDefinitionTypeID; }

// The whole check of a game definition, its modes and settings included.
Error Validate(const GameDefinition* g);
// The modes and settings a game declares.
Error ValidateManifest(const GameDefinition* g);

bool AppliesLive(const GameDefinition* g);
bool Listed(const GameDefinition* g);
bool Live(const GameDefinition* g);
bool InDevelopment(const GameDefinition* g);
bool Rotates(const GameDefinition* g);
bool StageGame(const GameDefinition* g);
// The slug of the mod the game plays: its mod, "freestyle" for free play, or empty.
std::string PlayedMod(const GameDefinition* g);

using Screenshots = std::vector<proto::runtime::Owned<GameScreenshot>>;
using MapMarkers = std::vector<proto::runtime::Owned<MapMarker>>;

// A game page's screenshots; `build_files` also allows files of the mod's build as addresses.
Error ValidateScreenshots(const Screenshots& shots, bool build_files);
// Whether an address is a web image address: a path on the site ("/x") or an https URL.
bool WebImageURL(std::string_view address);
// A list of map markers; `parts` when the list holds the parts of a marker.
Error ValidateMapMarkers(const MapMarkers& markers, bool parts);
Error Validate(const MapMarker* m, bool part);

Error Validate(const LocalHostSelection* s);
bool AuthoringEnabled(const LocalHostSelection* s);
Error Validate(const CourseRuntime* c);

}  // namespace ostravine
