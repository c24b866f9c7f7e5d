// The FetchManifest directive: asks the bus for the manifests of one manifest id, and the
// ManifestFetch service that carries a remote bus's answer into the local one.
//
// The directive's value is a FetchManifestValue, carried as FetchManifestValuePtr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "bus/directive/directive.h"
#include "kiln/manifest/manifest.h"

namespace kiln::manifest {

using base::context::Context;

inline constexpr std::string_view kFetchManifestName = "FetchManifest";
inline constexpr std::string_view kManifestFetchServiceID = VRPCManifestFetchServiceID;

using FetchManifestValuePtr = std::shared_ptr<const FetchManifestValue>;

class FetchManifest : public bus::directive::DirectiveWithSuperceeds,
                      public bus::directive::Debuggable {
 public:
  virtual std::vector<BuildType> GetBuildTypes() const = 0;
  virtual std::string GetManifestId() const = 0;
  virtual std::vector<std::string> GetPlatformIds() const = 0;
  // The lowest revision wanted; 0: any.
  virtual uint64_t GetRev() const = 0;
};

using FetchManifestPtr = std::shared_ptr<const FetchManifest>;

// Empty lists mean no restriction. Nothing is validated here.
FetchManifestPtr NewFetchManifest(std::string manifest_id, std::vector<BuildType> build_types,
                                  std::vector<std::string> platform_ids, uint64_t rev);

FetchManifestRequest NewFetchManifestRequest(const FetchManifest& dir);
// Build types are taken as they are; an absent request gives a directive with empty fields.
FetchManifestPtr ToDirective(const FetchManifestRequest* req);
Error Validate(const FetchManifestRequest* req);
// Every reference must point somewhere and be valid: "manifest_refs[i]: cannot be empty", or
// the reference's error behind "manifest_refs[i]".
Error Validate(const FetchManifestValue* val);
// The value's check when the response adds a value; none otherwise.
Error Validate(const FetchManifestResponse* resp);

// Opens a ManifestFetch stream for a request (FetchManifest of a VRPCManifestFetchClient).
using OpenManifestFetchFn =
    std::function<Result<std::shared_ptr<VRPCManifestFetch_FetchManifestClient>>(
        const Context& ctx, const FetchManifestRequest& req)>;

// Asks the remote side for the directive's values and mirrors them into handler until the
// watch ends (util/valuelist). Values added stay in handler.
Error FetchManifestViaRpc(const Context& ctx, const FetchManifest& dir,
                          const OpenManifestFetchFn& open_stream,
                          bus::directive::ResolverHandler& handler, bool return_if_idle);

}  // namespace kiln::manifest
