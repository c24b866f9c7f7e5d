#include "rpc/service_controller.h"

#include <algorithm>

#include "bus/directive/handlers.h"
#include "bus/directive/resolvers.h"

namespace rpc {

namespace errors = base::errors;
namespace directive = bus::directive;

InvokerBuilder NewRpcServiceBuilder(std::shared_ptr<vrpc::Invoker> inv) {
  return [inv](const Context&, util::refcount::ReleaseFn) {
    return std::tuple<InvokerValue, util::refcount::ReleaseFn, Error>(inv, nullptr, nullptr);
  };
}

directive::ResolverPtr NewLookupRpcServiceResolver(std::shared_ptr<vrpc::Invoker> inv) {
  return directive::NewValueResolverOf({NewInvokerValue(std::move(inv))});
}

Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& expr) {
  if (expr.empty()) return std::shared_ptr<const re2::RE2>();
  auto re = std::make_shared<const re2::RE2>(expr, re2::RE2::Quiet);
  if (!re->ok())
    return errors::Fail(errors::Errorf("invalid expression {}: {}", expr, re->error()));
  return re;
}

RpcServiceController::RpcServiceController(std::optional<bus::controller::Info> info,
                                           InvokerBuilder builder,
                                           std::vector<std::string> service_id_prefixes,
                                           bool strip_prefix,
                                           std::shared_ptr<const re2::RE2> service_id_re,
                                           std::shared_ptr<const re2::RE2> server_id_re,
                                           std::vector<std::string> service_id_list)
    : info_(std::move(info)),
      handle_ctr_(util::ccontainer::NewCContainer<InvokerValue>(nullptr)),
      err_ctr_(util::ccontainer::NewCContainer<Error>(nullptr)),
      rc_(util::refcount::NewRefCount<InvokerValue>(std::nullopt, false, handle_ctr_, err_ctr_,
                                                    std::move(builder))),
      service_id_prefixes_(std::move(service_id_prefixes)),
      strip_prefix_(strip_prefix),
      service_id_re_(std::move(service_id_re)),
      service_id_list_(std::move(service_id_list)),
      server_id_re_(std::move(server_id_re)) {}

Error RpcServiceController::Execute(const Context& ctx) {
  rc_->SetContext(ctx);
  return nullptr;
}

bool RpcServiceController::Matches(const std::string& service_id,
                                   const std::string& server_id) const {
  bool match = service_id_prefixes_.empty() && !service_id_re_ && service_id_list_.empty();
  if (!match) {
    match = !vrpc::CheckStripPrefix(service_id, service_id_prefixes_).second.empty();
  }
  if (!match && service_id_re_) match = re2::RE2::PartialMatch(service_id, *service_id_re_);
  if (!match) {
    match = std::find(service_id_list_.begin(), service_id_list_.end(), service_id) !=
            service_id_list_.end();
  }
  if (match && server_id_re_) match = re2::RE2::PartialMatch(server_id, *server_id_re_);
  return match;
}

Result<std::vector<directive::ResolverPtr>> RpcServiceController::HandleDirective(
    const Context&, const directive::InstancePtr& inst) {
  auto* dir = dynamic_cast<const LookupRpcService*>(inst->GetDirective().get());
  if (!dir || !Matches(dir->LookupRpcServiceID(), dir->LookupRpcServerID())) {
    return std::vector<directive::ResolverPtr>{};
  }
  const bool strip = strip_prefix_;
  const std::vector<std::string> prefixes = service_id_prefixes_;
  auto xfrm = [strip, prefixes](const Context&, const InvokerValue& inv) -> Result<InvokerValue> {
    if (!inv) return InvokerValue();
    if (strip) return vrpc::NewPrefixInvoker(inv, prefixes);
    return inv;
  };
  return std::vector<directive::ResolverPtr>{
      directive::NewRefCountResolverWithXfrm<InvokerValue, InvokerValue>(rc_, std::move(xfrm))};
}

Result<std::shared_ptr<RpcServiceController>> NewRpcServiceController(
    std::optional<bus::controller::Info> info, InvokerBuilder builder,
    std::vector<std::string> service_id_prefixes, bool strip_prefix,
    const std::string& service_id_re, const std::string& server_id_re,
    std::vector<std::string> service_id_list) {
  auto service_re = CompilePattern(service_id_re);
  if (!service_re) return errors::Fail(service_re.error());
  auto server_re = CompilePattern(server_id_re);
  if (!server_re) return errors::Fail(server_re.error());
  return std::make_shared<RpcServiceController>(
      std::move(info), std::move(builder), std::move(service_id_prefixes), strip_prefix,
      std::move(*service_re), std::move(*server_re), std::move(service_id_list));
}

}  // namespace rpc
