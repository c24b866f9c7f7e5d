// Mod release rules: the manifest check of "mod.json", the declarations it holds (settings,
// metrics, object types), the questions asked about a release and its game claims. A null
// record reads as an empty one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "proto/runtime/record.h"
#include "sdk/ostravine/connector.pb.h"
#include "sdk/ostravine/game.pb.h"

namespace ostravine {

using base::errors::Error;
struct JsonValue;
template <class T>
using List = std::vector<proto::runtime::Owned<T>>;

// ---- the manifest ----

inline constexpr std::string_view kModReleaseTypeID = "ostravine/mod-release";
inline std::string_view TypeID(const ModRelease*) { return kModReleaseTypeID; }

// Whether the manifest may be published: the first failing rule's error, or none.
Error ValidateManifest(const ModRelease* r);
// The games a release declares, each checked with its page.
Error ValidateGames(const ModRelease* r);
// At most `most` page lines of at most 200 bytes each; `noun` names a line ("highlight").
Error CheckLines(std::string_view noun, const std::vector<std::string>& lines, size_t most);

bool IsUI(const ModRelease* r);
bool Sandboxed(const ModRelease* r);
bool HasServer(const ModRelease* r);
std::string_view EntryPath(const ModRelease* r);
bool ShipsMap(const ModRelease* r);
bool PlaysOtherMaps(const ModRelease* r);
// Whether switching from r to `other` keeps the client's content.
bool KeepsClientContent(const ModRelease* r, const ModRelease* other);
std::string DefaultGameID(const ModRelease* r);
ModPlacement Where(const ModRelease* r);
bool DedicatedOnly(const ModRelease* r);
bool Approved(const ModRelease* r);
bool HeldForServers(const ModRelease* r);

// The games the release declares: its games, or one implied game, or none for the UI mod and
// free play.
std::vector<GameDefinition> DeclaredGames(const ModRelease* r);
// The games the release claims given which game ids are published and whether any game of the
// mod is; the flag tells whether the claim is explicit.
std::pair<std::vector<GameDefinition>, bool> ClaimedGames(
    const ModRelease* r, const std::function<bool(std::string_view)>& published,
    bool any_published);
// The game ids to add and those the release no longer claims, given the published games.
std::pair<std::vector<std::string>, std::vector<std::string>> GameChanges(
    const ModRelease* r, const std::vector<GameDefinition>& published);

// ---- metrics ----

Error ValidateMetrics(const List<ModMetric>& metrics);
bool Labeled(const ModMetric* m, std::string_view label);
double Combine(ModMetricKind kind, double a, double b);
const ModMetric* Metric(const ModRelease* r, std::string_view name);
// The totals of declared metrics under allowed labels with finite values, in order.
std::vector<EventModMetricTotal> DeclaredTotals(const ModRelease* r,
                                                const List<ModMetricTotal>& totals);

// ---- settings ----

Error ValidateSettings(const List<ModSetting>& settings);
Error Validate(const ModSetting* s);
// The canonical text of a submitted value, or none when it is not one of the setting's values.
std::optional<std::string> Canonical(const ModSetting* s, std::string_view value);
const ModSetting* Setting(const ModRelease* r, std::string_view key);
// The value in force of every declared setting: the submitted one when valid (canonical), else
// the default as written.
std::map<std::string, std::string> SettingValues(
    const ModRelease* r, const std::map<std::string, std::string>* submitted);

// ---- object types ----

Error ValidateObjectTypes(const List<ModObjectType>& types);
Error Validate(const ModObjectType* t);
const ModObjectField* Field(const ModObjectType* t, std::string_view name);
// The most bytes of one document.
uint32_t Limit(const ModObjectType* t);
// Checks one document against its type; gives the index values by index name.
base::errors::Result<std::map<std::string, std::string>> CheckDocument(const ModObjectType* t,
                                                                       std::string_view doc);
const ModObjectType* ObjectType(const ModRelease* r, std::string_view name);
// The text of one indexed document value, or none when it cannot be indexed (absent, null, an
// object, an array, or a number out of range).
std::optional<std::string> CanonicalIndexValue(const JsonValue* v);
Error CheckReservedObjectTypes(const ModRelease* r);

// ---- short names of kinds and placements ----

std::optional<ModMetricKind> MetricKindByShortName(std::string_view name);
std::optional<ModSettingKind> SettingKindByShortName(std::string_view name);
std::optional<ModPlacement> PlacementByShortName(std::string_view name);

}  // namespace ostravine
