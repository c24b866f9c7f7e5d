// The hand-written JSON and YAML form of configuration sets: one object whose members are the
// config keys, each with "id", "rev" and "config" (the configuration's own JSON object). Member
// names match without regard to case; unknown members are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "bus/controller/configset/configset.h"
#include "bus/directive/directive.h"

namespace bus::controller::configset::json {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// A configuration as read: its JSON text until resolved, then the built configuration.
class Config {
 public:
  // The text must be one JSON object ("config must be a JSON object").
  Error UnmarshalJSON(std::string_view text);
  Result<std::string> MarshalJSON() const;
  const config::ConfigPtr& GetConfig() const { return underlying_; }
  // Builds the configuration of config_id (waiting until some factory knows the id) and decodes
  // the text into it. A configuration is resolved once.
  Error Resolve(const Context& ctx, const std::string& config_id,
                directive::DirectiveController& b);

 private:
  std::string pending_;
  config::ConfigPtr underlying_;
};

struct ControllerConfig {
  uint64_t Rev = 0;
  std::string Id;
  std::optional<json::Config> Config;
  uint64_t GetRev() const { return Rev; }
  // Absent record: no configuration and no error.
  Result<ControllerConfigPtr> Resolve(const Context& ctx, directive::DirectiveController& b);
};

// Config key to entry; an entry may be null.
using ConfigSet = std::map<std::string, std::optional<ControllerConfig>>;

// Reads the JSON form; null gives an empty set.
Result<ConfigSet> ParseConfigSet(std::string_view json);
Result<configset::ConfigSetPtr> Resolve(ConfigSet* set, const Context& ctx,
                                        directive::DirectiveController& b);

// The JSON form of a YAML text: converted and read, nothing resolved yet.
Result<ConfigSet> ParseYAML(std::string_view yaml);
// Resolves the entries of set and stores them in target: each key the target does not hold yet,
// or every key with overwrite. Returns the keys that were set.
Result<std::vector<std::string>> StoreResolved(const Context& ctx,
                                               directive::DirectiveController& b, ConfigSet& set,
                                               configset::ConfigSet& target, bool overwrite,
                                               std::vector<std::string>* set_keys = nullptr);

// Converts the YAML text, resolves its entries and stores them in target (ParseYAML, then
// StoreResolved).
Result<std::vector<std::string>> UnmarshalYAML(const Context& ctx,
                                               directive::DirectiveController& b,
                                               std::string_view yaml, configset::ConfigSet& target,
                                               bool overwrite,
                                               std::vector<std::string>* set_keys = nullptr);

}  // namespace bus::controller::configset::json
