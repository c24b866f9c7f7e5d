// A controller that offers one lazily built invoker (typically a service mux) to the service
// lookups whose service id and server id match its settings, and the resolvers with which other
// controllers answer lookups with a fixed invoker.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/controller/controller.h"
#include "rpc/lookup.h"
#include "util/ccontainer/ccontainer.h"
#include "util/refcount/refcount.h"

namespace rpc {

// Builds the shared invoker: (context, released) -> (invoker, release function, error).
using InvokerBuilder = util::refcount::RefCountResolver<InvokerValue>;

// A builder that hands out inv itself (none: no invoker, so matching lookups go idle empty).
InvokerBuilder NewRpcServiceBuilder(std::shared_ptr<vrpc::Invoker> inv);

// A resolver that offers inv as the lookup's value and goes idle.
bus::directive::ResolverPtr NewLookupRpcServiceResolver(std::shared_ptr<vrpc::Invoker> inv);

// Compiles an expression for the controllers' patterns; empty text: none.
Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& expr);

class RpcServiceController final : public bus::controller::Controller {
 public:
  // With no prefixes, no service id expression and an empty list, every service id matches. With
  // strip_prefix the offered invoker removes the matched prefix before it dispatches. A server id
  // expression, when given, must also find a match in the lookup's server id.
  RpcServiceController(std::optional<bus::controller::Info> info, InvokerBuilder builder,
                       std::vector<std::string> service_id_prefixes, bool strip_prefix,
                       std::shared_ptr<const re2::RE2> service_id_re,
                       std::shared_ptr<const re2::RE2> server_id_re,
                       std::vector<std::string> service_id_list);

  Error Close() override { return nullptr; }
  // Gives the shared invoker its context; lookups that matched before wait until then.
  Error Execute(const Context& ctx) override;
  bus::controller::Info GetControllerInfo() const override {
    return info_ ? *info_ : bus::controller::Info();
  }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

  // Whether a lookup for these ids is answered.
  bool Matches(const std::string& service_id, const std::string& server_id) const;

 private:
  const std::optional<bus::controller::Info> info_;
  const std::shared_ptr<util::ccontainer::CContainer<InvokerValue>> handle_ctr_;
  const std::shared_ptr<util::ccontainer::CContainer<Error>> err_ctr_;
  const std::shared_ptr<util::refcount::RefCount<InvokerValue>> rc_;
  const std::vector<std::string> service_id_prefixes_;
  const bool strip_prefix_;
  const std::shared_ptr<const re2::RE2> service_id_re_;
  const std::vector<std::string> service_id_list_;
  const std::shared_ptr<const re2::RE2> server_id_re_;
};

// Expressions are compiled here; an empty text means none. A bad expression fails.
Result<std::shared_ptr<RpcServiceController>> NewRpcServiceController(
    std::optional<bus::controller::Info> info, InvokerBuilder builder,
    std::vector<std::string> service_id_prefixes, bool strip_prefix,
    const std::string& service_id_re, const std::string& server_id_re,
    std::vector<std::string> service_id_list);

}  // namespace rpc
