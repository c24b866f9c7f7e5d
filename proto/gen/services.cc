#include "proto/gen/services.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "proto/gen/names.h"

namespace proto::gen {

using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::io::Printer;

namespace {

// Stream RPC bindings: for service S of package p, a client (VRPCSClient, vrpcSClient,
// NewVRPCSClient[WithServiceID]), typed stream wrappers per streaming method, a server interface
// (VRPCSServer), a handler (VRPCSHandler, NewVRPCSHandler) and VRPCRegisterS. All of it is
// inline in the header, over the templates of rpc/vrpc/bindings.h.

enum class Kind { kUnary, kServerStream, kBidi };

Kind KindOf(const MethodDescriptor* m) {
  if (m->client_streaming()) return Kind::kBidi;  // no client-only streams: served as bidi
  if (m->server_streaming()) return Kind::kServerStream;
  return Kind::kUnary;
}

std::vector<const MethodDescriptor*> ByName(const ServiceDescriptor* s) {
  std::vector<const MethodDescriptor*> out;
  for (int i = 0; i < s->method_count(); ++i) out.push_back(s->method(i));
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  return out;
}

// The printer variables of one method: its name and its request and response types.
std::map<std::string, std::string> MethodVars(const MethodDescriptor* m) {
  return {{"m", m->name()},
          {"req", QualifiedName(m->input_type())},
          {"resp", QualifiedName(m->output_type())}};
}

void Header(const ServiceDescriptor* s, Printer* p) {
  const std::string svc = s->name();
  const std::string id = s->file()->package().empty() ? svc : s->file()->package() + "." + svc;
  std::map<std::string, std::string> vars{{"svc", svc}, {"id", CppString(id)}};
  auto pr = [&](const char* text, std::map<std::string, std::string> extra = {}) {
    auto v = vars;
    v.insert(extra.begin(), extra.end());
    p->Print(v, text);
  };

  pr("\n// ---- stream RPC bindings of service $svc$ ----\n\n"
     "inline constexpr char VRPC$svc$ServiceID[] = $id$;\n\n");

  // Stream wrappers.
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    std::map<std::string, std::string> mv = MethodVars(m);
    switch (KindOf(m)) {
      case Kind::kUnary:
        break;
      case Kind::kServerStream:
        pr("using VRPC$svc$_$m$Client = ::rpc::vrpc::ClientRecvStream<$resp$>;\n"
           "using vrpc$svc$_$m$Client = VRPC$svc$_$m$Client;\n"
           "using VRPC$svc$_$m$Stream = ::rpc::vrpc::ServerSendStream<$resp$>;\n"
           "using vrpc$svc$_$m$Stream = VRPC$svc$_$m$Stream;\n",
           mv);
        break;
      case Kind::kBidi:
        pr("using VRPC$svc$_$m$Client = ::rpc::vrpc::ClientBidiStream<$req$, $resp$>;\n"
           "using vrpc$svc$_$m$Client = VRPC$svc$_$m$Client;\n"
           "using VRPC$svc$_$m$Stream = ::rpc::vrpc::ServerBidiStream<$req$, $resp$>;\n"
           "using vrpc$svc$_$m$Stream = VRPC$svc$_$m$Stream;\n",
           mv);
        break;
    }
  }

  // Client interface and record.
  pr("\nclass VRPC$svc$Client {\n public:\n  virtual ~VRPC$svc$Client() = default;\n");
  for (const MethodDescriptor* m : ByName(s)) {
    std::map<std::string, std::string> mv = MethodVars(m);
    switch (KindOf(m)) {
      case Kind::kUnary:
        pr("  virtual ::base::errors::Result<$resp$> $m$(const ::base::context::Context& ctx, "
           "const $req$& in) = 0;\n",
           mv);
        break;
      case Kind::kServerStream:
        pr("  virtual ::base::errors::Result<std::shared_ptr<VRPC$svc$_$m$Client>> $m$("
           "const ::base::context::Context& ctx, const $req$& in) = 0;\n",
           mv);
        break;
      case Kind::kBidi:
        pr("  virtual ::base::errors::Result<std::shared_ptr<VRPC$svc$_$m$Client>> $m$("
           "const ::base::context::Context& ctx) = 0;\n",
           mv);
        break;
    }
  }
  pr("  virtual std::shared_ptr<::rpc::vrpc::Client> VRPCClient() const = 0;\n};\n\n"
     "class vrpc$svc$Client final : public VRPC$svc$Client {\n public:\n"
     "  vrpc$svc$Client(std::shared_ptr<::rpc::vrpc::Client> cc, std::string service_id)\n"
     "      : cc_(std::move(cc)), serviceID_(service_id.empty() ? std::string(VRPC$svc$ServiceID)"
     " : std::move(service_id)) {}\n");
  for (const MethodDescriptor* m : ByName(s)) {
    std::map<std::string, std::string> mv = MethodVars(m);
    mv["mid"] = CppString(m->name());
    switch (KindOf(m)) {
      case Kind::kUnary:
        pr("  ::base::errors::Result<$resp$> $m$(const ::base::context::Context& ctx, "
           "const $req$& in) override {\n"
           "    $resp$ out;\n"
           "    if (::base::errors::Error err = cc_->ExecCall(ctx, serviceID_, $mid$, in, out)) "
           "return ::base::errors::Fail(err);\n"
           "    return out;\n  }\n",
           mv);
        break;
      case Kind::kServerStream:
        pr("  ::base::errors::Result<std::shared_ptr<VRPC$svc$_$m$Client>> $m$("
           "const ::base::context::Context& ctx, const $req$& in) override {\n"
           "    auto strm = cc_->NewStream(ctx, serviceID_, $mid$, &in);\n"
           "    if (!strm) return ::base::errors::Fail(strm.error());\n"
           "    auto x = std::make_shared<VRPC$svc$_$m$Client>(*strm);\n"
           "    x->CloseSend();\n"
           "    return x;\n  }\n",
           mv);
        break;
      case Kind::kBidi:
        pr("  ::base::errors::Result<std::shared_ptr<VRPC$svc$_$m$Client>> $m$("
           "const ::base::context::Context& ctx) override {\n"
           "    auto strm = cc_->NewStream(ctx, serviceID_, $mid$, nullptr);\n"
           "    if (!strm) return ::base::errors::Fail(strm.error());\n"
           "    return std::make_shared<VRPC$svc$_$m$Client>(*strm);\n  }\n",
           mv);
        break;
    }
  }
  pr("  std::shared_ptr<::rpc::vrpc::Client> VRPCClient() const override { return cc_; }\n\n"
     " private:\n  std::shared_ptr<::rpc::vrpc::Client> cc_;\n  std::string serviceID_;\n};\n\n"
     "inline std::shared_ptr<VRPC$svc$Client> NewVRPC$svc$Client("
     "std::shared_ptr<::rpc::vrpc::Client> cc) {\n"
     "  return std::make_shared<vrpc$svc$Client>(std::move(cc), std::string());\n}\n"
     "inline std::shared_ptr<VRPC$svc$Client> NewVRPC$svc$ClientWithServiceID("
     "std::shared_ptr<::rpc::vrpc::Client> cc, std::string service_id) {\n"
     "  return std::make_shared<vrpc$svc$Client>(std::move(cc), std::move(service_id));\n}\n\n");

  // Server interface.
  pr("class VRPC$svc$Server {\n public:\n  virtual ~VRPC$svc$Server() = default;\n");
  for (const MethodDescriptor* m : ByName(s)) {
    std::map<std::string, std::string> mv = MethodVars(m);
    switch (KindOf(m)) {
      case Kind::kUnary:
        pr("  virtual ::base::errors::Result<$resp$> $m$(const ::base::context::Context& ctx, "
           "const $req$& in) = 0;\n",
           mv);
        break;
      case Kind::kServerStream:
        pr("  virtual ::base::errors::Error $m$(const $req$& in, "
           "const std::shared_ptr<VRPC$svc$_$m$Stream>& strm) = 0;\n",
           mv);
        break;
      case Kind::kBidi:
        pr("  virtual ::base::errors::Error $m$(const std::shared_ptr<VRPC$svc$_$m$Stream>& strm)"
           " = 0;\n",
           mv);
        break;
    }
  }
  pr("};\n\n");

  // Handler.
  pr("class VRPC$svc$Handler final : public ::rpc::vrpc::Handler {\n public:\n"
     "  VRPC$svc$Handler(std::shared_ptr<VRPC$svc$Server> impl, std::string service_id)\n"
     "      : serviceID_(service_id.empty() ? std::string(VRPC$svc$ServiceID) : "
     "std::move(service_id)), impl_(std::move(impl)) {}\n"
     "  std::string GetServiceID() const override { return serviceID_; }\n"
     "  std::vector<std::string> GetMethodIDs() const override {\n    return {");
  for (int i = 0; i < s->method_count(); ++i) {
    pr(i ? ", $mid$" : "$mid$", {{"mid", CppString(s->method(i)->name())}});
  }
  pr("};\n  }\n"
     "  ::rpc::vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view "
     "method_id, const std::shared_ptr<::rpc::vrpc::Stream>& strm) override {\n"
     "    if (!service_id.empty() && service_id != serviceID_) return {false, nullptr};\n");
  for (int i = 0; i < s->method_count(); ++i) {
    pr("    if (method_id == $mid$) return {true, InvokeMethod_$m$(*impl_, strm)};\n",
       {{"mid", CppString(s->method(i)->name())}, {"m", s->method(i)->name()}});
  }
  pr("    return {false, nullptr};\n  }\n\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    std::map<std::string, std::string> mv = MethodVars(m);
    pr("  static ::base::errors::Error InvokeMethod_$m$(VRPC$svc$Server& impl, "
       "const std::shared_ptr<::rpc::vrpc::Stream>& strm) {\n",
       mv);
    switch (KindOf(m)) {
      case Kind::kUnary:
        pr("    auto in = ::rpc::vrpc::RecvRequest<$req$>(*strm);\n"
           "    if (!in) return in.error();\n"
           "    auto out = impl.$m$(strm->Context(), *in);\n"
           "    if (!out) return out.error();\n"
           "    return strm->MsgSend(*out);\n  }\n",
           mv);
        break;
      case Kind::kServerStream:
        pr("    auto in = ::rpc::vrpc::RecvRequest<$req$>(*strm);\n"
           "    if (!in) return in.error();\n"
           "    return impl.$m$(*in, std::make_shared<VRPC$svc$_$m$Stream>(strm));\n  }\n",
           mv);
        break;
      case Kind::kBidi:
        pr("    return impl.$m$(std::make_shared<VRPC$svc$_$m$Stream>(strm));\n  }\n", mv);
        break;
    }
  }
  pr("\n private:\n  std::string serviceID_;\n  std::shared_ptr<VRPC$svc$Server> impl_;\n};\n\n"
     "inline std::shared_ptr<VRPC$svc$Handler> NewVRPC$svc$Handler("
     "std::shared_ptr<VRPC$svc$Server> impl, std::string service_id = {}) {\n"
     "  return std::make_shared<VRPC$svc$Handler>(std::move(impl), std::move(service_id));\n}\n"
     "inline ::base::errors::Error VRPCRegister$svc$(::rpc::vrpc::Mux& mux, "
     "std::shared_ptr<VRPC$svc$Server> impl) {\n"
     "  return mux.Register(NewVRPC$svc$Handler(std::move(impl)));\n}\n");
}

}  // namespace

void GenerateServices(const google::protobuf::FileDescriptor* file, ServiceSection section,
                      google::protobuf::io::Printer* printer) {
  if (file->service_count() == 0) return;
  switch (section) {
    case ServiceSection::kHeaderIncludes:
      printer->Print("#include \"rpc/vrpc/bindings.h\"\n");
      break;
    case ServiceSection::kHeader:
      for (int i = 0; i < file->service_count(); ++i) Header(file->service(i), printer);
      break;
    case ServiceSection::kSource:
      break;
  }
}

}  // namespace proto::gen
