#include "kiln/plugin/routing.h"

#include "base/chan/chan.h"
#include "base/conn/conn.h"
#include "base/task/task.h"
#include "base/wait/wait.h"
#include "kiln/plugin/pluginid/pluginid.h"
#include "rpc/vrpc/packet.h"

namespace kiln::plugin {

namespace errors = base::errors;
namespace directive = bus::directive;

std::string PluginServiceID(std::string_view plugin_id, std::string_view service_id) {
  return std::string(kPluginServicePrefix) + std::string(plugin_id) + "/" +
         std::string(service_id);
}

std::string PluginServerID(std::string_view plugin_id) {
  return std::string(kPluginServicePrefix) + std::string(plugin_id);
}

namespace {

std::string FsId(std::string_view prefix, std::string_view artifact_id) {
  if (artifact_id.empty()) return std::string(prefix.substr(0, prefix.size() - 1));
  return std::string(prefix) + std::string(artifact_id);
}

}  // namespace

std::string PluginDistFsId(std::string_view artifact_id) {
  return FsId(kPluginDistFsPrefix, artifact_id);
}

std::string PluginAssetsFsId(std::string_view artifact_id) {
  return FsId(kPluginAssetsFsPrefix, artifact_id);
}

PluginServiceMatch MatchPluginServiceID(std::string_view service_id) {
  if (service_id.starts_with(kPluginServicePrefix)) {
    std::string_view rest = service_id.substr(kPluginServicePrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return {};
    std::string_view id = rest.substr(0, slash);
    if (pluginid::Validate(id, false)) return {};
    return {std::string(id), std::string(service_id.substr(0, id.size() + 8)), true};
  }
  if (service_id.starts_with(kPluginHostServicePrefix)) {
    return {"", std::string(kPluginHostServicePrefix), true};
  }
  return {};
}

// --- the client resolver ----------------------------------------------------------------------

namespace {

Result<HeldClient> AskHandler(LookupRpcClientHandler& h, const Context& ctx,
                              std::function<void()> released, const std::string& plugin_id) {
  if (!plugin_id.empty()) return h.WaitPluginClient(ctx, std::move(released), plugin_id);
  return h.WaitPluginHostClient(ctx, std::move(released));
}

}  // namespace

std::pair<bool, Error> LookupRpcClientResolver::Cycle(const Context& ctx,
                                                      const directive::ResolverHandlerPtr& h) {
  if (ctx.IsDone()) return {false, ctx.Err()};
  auto [client_ctx, cancel] = base::context::WithCancel(ctx);
  auto held = AskHandler(*h_, ctx, [cancel] { cancel(); }, plugin_id_);
  std::function<void()> release = held ? held->release : nullptr;
  auto end_cycle = [&] {
    if (release) release();
    cancel();
  };
  if (!held || !held->client) {
    end_cycle();
    return {false, held ? Error() : held.error()};
  }
  if (client_ctx.IsDone()) {
    end_cycle();
    return {true, ctx.Err()};
  }
  std::shared_ptr<rpc::vrpc::Client> client = held->client;
  if (!strip_.empty()) client = rpc::vrpc::NewPrefixClient(client, {strip_});
  ctr_.SetValue(client);
  h->AddValue(rpc::NewClientValue(client));
  h->MarkIdle(true);
  base::wait::Select({client_ctx.OnDone()});
  h->ClearValues();
  ctr_.SetValue(nullptr);
  end_cycle();
  return {true, ctx.Err()};
}

Error LookupRpcClientResolver::Resolve(const Context& ctx,
                                       const directive::ResolverHandlerPtr& handler) {
  for (;;) {
    auto [retry, err] = Cycle(ctx, handler);
    if (!retry || err) return err;
  }
}

// --- the service resolver ---------------------------------------------------------------------

Error LookupRpcServiceResolver::Resolve(const Context& ctx,
                                        const directive::ResolverHandlerPtr& handler) {
  handler->ClearValues();
  base::wait::WaitCh released = base::wait::WaitCh::Make();
  auto held = AskHandler(*h_, ctx, [released] { released.Close(); }, plugin_id_);
  std::function<void()> release = held ? held->release : nullptr;
  if (!held || !held->client) {
    if (release) release();
    return held ? Error() : held.error();
  }
  auto [vid, accepted] = handler->AddValue(
      rpc::NewInvokerValue(std::make_shared<ClientForwardingInvoker>(held->client, strip_)));
  handler->MarkIdle(true);
  Error result;
  if (base::wait::Select({ctx.OnDone(), released.OnClosed()}) == 0) {
    result = base::context::Canceled();
  } else if (accepted) {
    handler->RemoveValue(vid);
  }
  if (release) release();
  return result;
}

std::shared_ptr<LookupRpcClientResolver> ResolveLookupRpcClient(
    const rpc::LookupRpcClient& dir, std::shared_ptr<LookupRpcClientHandler> h) {
  auto m = MatchPluginServiceID(dir.LookupRpcServiceID());
  if (!m.matched) return nullptr;
  return std::make_shared<LookupRpcClientResolver>(std::move(h), std::move(m.plugin_id),
                                                   std::move(m.prefix));
}

std::shared_ptr<LookupRpcServiceResolver> ResolveLookupRpcService(
    const rpc::LookupRpcService& dir, std::shared_ptr<LookupRpcClientHandler> h) {
  auto m = MatchPluginServiceID(dir.LookupRpcServiceID());
  if (!m.matched) return nullptr;
  return std::make_shared<LookupRpcServiceResolver>(std::move(h), std::move(m.plugin_id),
                                                    std::move(m.prefix));
}

// --- forwarding -------------------------------------------------------------------------------

namespace {

// Moves undecoded messages from src to dst until a read or a write fails.
struct PumpEnd {
  Error err;
  // The read from src failed (not the write to dst).
  bool at_src = false;
};
PumpEnd PumpMessages(rpc::vrpc::Stream& src, rpc::vrpc::Stream& dst) {
  rpc::vrpc::RawMessage msg(true);
  for (;;) {
    if (Error err = src.MsgRecv(msg)) return {err, true};
    if (Error err = dst.MsgSend(msg)) return {err, false};
    msg.Clear();
  }
}

Error EofIsSuccess(Error err) { return err == base::conn::Eof() ? Error() : err; }

}  // namespace

rpc::vrpc::InvokeResult ClientForwardingInvoker::InvokeMethod(
    std::string_view service_id, std::string_view method_id,
    const std::shared_ptr<rpc::vrpc::Stream>& strm) {
  std::string_view sid = service_id;
  if (!strip_.empty() && sid.starts_with(strip_)) sid.remove_prefix(strip_.size());
  if (sid.empty()) return {false, nullptr};
  auto out = client_->NewStream(strm->Context(), sid, method_id, nullptr);
  if (!out) return {true, errors::Wrap(out.error(), "failed to create outgoing stream")};
  std::shared_ptr<rpc::vrpc::Stream> outgoing = *out;

  auto responses = base::chan::Chan<PumpEnd>::Make(1);
  auto requests = base::chan::Chan<PumpEnd>::Make(1);
  base::task::Start([outgoing, strm, responses] {
    responses.TrySend(PumpMessages(*outgoing, *strm));
  });
  base::task::Start([outgoing, strm, requests] {
    requests.TrySend(PumpMessages(*strm, *outgoing));
  });

  // The call's outcome is the plugin's: how its responses ended.
  auto wait_responses = [&] {
    std::optional<PumpEnd> e;
    base::wait::Select({responses.OnRecv(e)});
    return EofIsSuccess(e ? e->err : Error());
  };
  Error result;
  std::optional<PumpEnd> resp_end, req_end;
  int first = base::wait::Select({responses.OnRecv(resp_end), requests.OnRecv(req_end)});
  if (first == 0) {
    result = EofIsSuccess(resp_end ? resp_end->err : Error());
  } else {
    PumpEnd e = req_end.value_or(PumpEnd{});
    if (!e.at_src) {
      // Writing to the plugin failed: the plugin's side has ended, and says how.
      result = wait_responses();
    } else if (!e.err || e.err == base::conn::Eof()) {
      // The caller is done sending. Closing our sending side fails when the plugin's side has
      // already completed; either way the responses tell the outcome.
      (void)outgoing->CloseSend();
      result = wait_responses();
    } else {
      result = e.err;
    }
  }
  outgoing->Close();
  return {true, result};
}

// --- ids of nested streams and plugin file systems --------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query parts.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return errors::Fail(errors::Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<PluginRpcComponentID> ParsePluginRpcComponentID(std::string_view component_id) {
  size_t q = component_id.find('?');
  std::string_view path = component_id.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : component_id.substr(q + 1);
  size_t slash = path.find('/');
  PluginRpcComponentID out;
  out.plugin_id = std::string(path.substr(0, slash));
  if (slash != std::string_view::npos) {
    auto key = Unescape(path.substr(slash + 1), false);
    if (!key) return errors::Fail(key.error());
    out.instance_key = std::move(*key);
  }
  Error query_err;
  bool have_manifest = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!query_err) query_err = errors::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key) {
      if (!query_err) query_err = key.error();
      continue;
    }
    auto val = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!val) {
      if (!query_err) query_err = val.error();
      continue;
    }
    if (*key == "manifest" && !have_manifest) {
      out.manifest_root = std::move(*val);
      have_manifest = true;
    }
  }
  if (query_err) return errors::Fail(query_err);
  return out;
}

PluginUnixfsID ParsePluginUnixfsID(std::string_view unixfs_id) {
  for (std::string_view prefix : {kPluginDistFsPrefix, kPluginAssetsFsPrefix}) {
    if (unixfs_id.starts_with(prefix)) {
      return {std::string(unixfs_id.substr(prefix.size())), std::string(prefix)};
    }
  }
  if (unixfs_id == "plugin-dist") return {"", std::string(kPluginDistFsPrefix)};
  if (unixfs_id == "plugin-assets") return {"", std::string(kPluginAssetsFsPrefix)};
  return {};
}

Result<PluginUnixfsID> ValidatePluginUnixfsID(std::string_view unixfs_id,
                                              bool allow_empty_plugin_id) {
  if (unixfs_id.empty()) return errors::Fail(errors::New("unixfs id must be set"));
  PluginUnixfsID id = ParsePluginUnixfsID(unixfs_id);
  if (id.prefix.empty()) {
    return errors::Fail(errors::New("unixfs id prefix must be plugin-dist or plugin-assets"));
  }
  auto parsed = pluginid::ParsePluginArtifactID(id.artifact_id, allow_empty_plugin_id);
  if (!parsed) return errors::Fail(parsed.error());
  return id;
}

}  // namespace kiln::plugin
