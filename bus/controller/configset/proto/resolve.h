// Resolving configuration-set records: for each entry, the constructor of its configuration id
// through LoadConfigConstructorByID, an empty configuration from it, and the stored bytes decoded
// into it (JSON when they begin with "{", binary otherwise).
#pragma once

#include "base/context/context.h"
#include "bus/controller/configset/configset.h"
#include "bus/controller/configset/proto/configset.pb.h"
#include "bus/directive/directive.h"

namespace bus::controller::configset::proto {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// "controller config id empty" for an absent record or an empty id.
Error Validate(const ControllerConfig* cc);
// The first invalid entry, as "configurations[<key>]: ...".
Error Validate(const ConfigSet* set);

Result<ControllerConfigPtr> Resolve(const ControllerConfig* cc, const Context& ctx,
                                    directive::DirectiveController& b);
// An absent set resolves to an absent set.
Result<ConfigSetPtr> Resolve(const ConfigSet* set, const Context& ctx,
                             directive::DirectiveController& b);

// The record of a resolved entry, its configuration encoded as JSON or binary.
Result<ControllerConfig> NewControllerConfig(const ControllerConfigPtr& cc, bool use_json);

}  // namespace bus::controller::configset::proto
