#include "kiln/plugin/host/process/link.h"

#include <fstream>

#include "net/util/randstring/randstring.h"
#include "platform/pipe/pipe.h"
#include "util/pipesock/pipesock.h"

namespace kiln::plugin::host::process {

std::string NewInstanceID() { return net::util::randstring::RandomIdentifier(8); }

std::string PipePath(std::string_view instance_id) {
  return std::string(::util::pipesock::kPipePrefix) + std::string(instance_id);
}

std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string_view, std::string>>& vars) {
  std::vector<std::string> out;
  out.reserve(inherited.size() + vars.size());
  for (const auto& e : inherited) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool replaced = false;
    for (const auto& [n, v] : vars) replaced = replaced || n == name;
    if (!replaced) out.push_back(e);
  }
  for (const auto& [n, v] : vars) out.push_back(std::string(n) + "=" + v);
  return out;
}

Result<PluginStartInfo> ReadStartInfo(const EnvLookup& env) {
  std::optional<std::string> text = env(kStartInfoEnv);
  if (!text || text->empty()) {
    std::ifstream in(std::string(kStartInfoFile), std::ios::binary);
    if (!in) return base::errors::Fail(base::errors::New("plugin start info not found"));
    std::string s(kMaxStartInfoText + 1, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(in.gcount()));
    text = std::move(s);
  }
  auto info = UnmarshalJsonBase64(*text);
  if (!info) return base::errors::Fail(base::errors::Wrap(info.error(), "plugin start info"));
  if (Error err = Validate(&*info)) {
    return base::errors::Fail(base::errors::Wrap(err, "plugin start info"));
  }
  return info;
}

Result<HostLink> DialHost(const EnvLookup& env) {
  auto info = ReadStartInfo(env);
  if (!info) return base::errors::Fail(info.error());
  auto conn = ::platform::pipe::Dial(PipePath(info->instance_id));
  if (!conn) return base::errors::Fail(conn.error());
  auto mc = rpc::vrpc::NewMuxedConn(std::move(*conn), false, rpc::vrpc::NewYamuxConfig());
  if (!mc) return base::errors::Fail(mc.error());
  HostLink link{std::move(*info), *mc, rpc::vrpc::NewClientWithMuxedConn(*mc)};
  return link;
}

}  // namespace kiln::plugin::host::process
