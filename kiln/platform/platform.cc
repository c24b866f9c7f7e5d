#include "kiln/platform/platform.h"

#include <charconv>
#include <vector>

#include "util/gotargets/gotargets.h"

namespace kiln::platform {

using base::errors::Errorf;
using base::errors::Fail;
template <class T>
using Result = base::errors::Result<T>;

namespace {

std::vector<std::string_view> SplitPlatformParts(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = id.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(id.substr(start));
      return parts;
    }
    parts.push_back(id.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string JoinPlatformParts(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// A plain decimal number (optional sign), like the integer parser of the platform's runtime.
bool ParsePlatformInt(std::string_view text, long long* out, std::string* why) {
  if (text.empty()) {
    *why = "not a decimal number";
    return false;
  }
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) {
    *why = "not a decimal number";
    return false;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      *why = "not a decimal number";
      return false;
    }
  }
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), *out);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    *why = "number out of range";
    return false;
  }
  return true;
}

template <class P>
Result<P> ParseSinglePartPlatform(std::string_view id, std::string_view base) {
  std::vector<std::string_view> parts = SplitPlatformParts(id);
  if (parts[0] != base) return Fail(Errorf("not a {} platform id: {}", base, id));
  if (parts.size() > 1) {
    return Fail(
        Errorf("unrecognized portion of {} platform id: {}", base, JoinPlatformParts(parts, 1)));
  }
  P p;
  p.input_platform_id = std::string(id);
  return p;
}

}  // namespace

std::string NativePlatform::GetOS() const { return os && !os->empty() ? *os : "windows"; }

std::string NativePlatform::GetArch() const { return arch && !arch->empty() ? *arch : "amd64"; }

int NativePlatform::GetArmVersion() const {
  if (arm_version && *arm_version != 0) return *arm_version;
  return GetArch() == "arm" ? 7 : 0;
}

bool NativePlatform::IsWebPlatform() const { return GetOS() == "js" || GetArch() == "wasm"; }

std::string NativePlatform::GetBasePlatformID() const {
  return IsWebPlatform() ? "web" : "desktop";
}

std::string NativePlatform::GetPlatformID() const {
  std::string arch_part = GetArch();
  if (arch_part == "arm") arch_part = "armv" + std::to_string(GetArmVersion());
  return GetBasePlatformID() + "/" + GetOS() + "/" + arch_part;
}

std::string NativePlatform::GetInputPlatformID() const {
  return input_platform_id.empty() ? GetPlatformID() : input_platform_id;
}

std::string NativePlatform::GetExecutableExt() const {
  std::string os_name = GetOS();
  if (os_name == "windows") return ".exe";
  if (os_name == "js") return ".mjs";
  std::string a = GetArch();
  if (a == "wasm" || a == "wasm32" || a == "wasm64") return ".wasm";
  return "";
}

std::string JsPlatform::GetInputPlatformID() const {
  return input_platform_id.empty() ? "js" : input_platform_id;
}

std::string CloudflarePlatform::GetInputPlatformID() const {
  return input_platform_id.empty() ? "cloudflare-workers" : input_platform_id;
}

Result<NativePlatform> ParseNativePlatform(std::string_view id) {
  std::vector<std::string_view> parts = SplitPlatformParts(id);
  if (parts[0] != "desktop" && parts[0] != "web") {
    return Fail(Errorf("not a native platform id: {}", id));
  }
  NativePlatform p;
  p.input_platform_id = std::string(id);
  std::vector<std::string> allowed;
  auto targets = util::gotargets::GetOsArchValues();

  auto set_os = [&](std::string_view part) -> base::errors::Error {
    if (p.os) return Errorf("conflicting operating systems: {} and {}", *p.os, part);
    p.os = std::string(part);
    return nullptr;
  };

  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.size() > 3 && part.starts_with("armv")) {
      std::string_view rest = part.substr(4);
      long long version = 0;
      std::string why;
      if (!ParsePlatformInt(rest, &version, &why)) {
        return Fail(Errorf("invalid arm version: {}: {}", rest, why));
      }
      if (version < 5 || version > 8) return Fail(Errorf("unsupported arm version: {}", version));
      std::string new_arch = version == 8 ? "arm64" : "arm";
      if (p.arch && *p.arch != new_arch) {
        return Fail(Errorf("conflicting values: {} and {}", *p.arch, new_arch));
      }
      p.arch = new_arch;
      if (p.arm_version) {
        if (version == 8 || *p.arm_version != version) {
          return Fail(Errorf("conflicting values: {} and {}", *p.arm_version, version));
        }
      } else if (version != 8) {
        p.arm_version = static_cast<int>(version);
      }
      continue;
    }
    if (part == "js" || part == "wasi") {
      if (auto err = set_os(part)) return Fail(err);
      allowed = {"wasm"};
      continue;
    }
    if (auto it = targets.find(std::string(part)); it != targets.end()) {
      if (auto err = set_os(part)) return Fail(err);
      allowed = it->second;
      continue;
    }
    bool is_allowed = false;
    if (p.os) {
      for (const std::string& a : allowed) is_allowed = is_allowed || a == part;
    }
    if (is_allowed) {
      if (p.arch) return Fail(Errorf("conflicting architectures: {} and {}", *p.arch, part));
      p.arch = std::string(part);
      continue;
    }
    long long bare = 0;
    std::string why;
    if (p.arch && *p.arch == "arm" && ParsePlatformInt(part, &bare, &why) &&
        (bare < 5 || bare > 7)) {
      return Fail(Errorf("invalid arm version: {}", bare));
    }
    return Fail(Errorf("unexpected platform id component: {}", part));
  }
  return p;
}

Result<JsPlatform> ParseJsPlatform(std::string_view id) {
  return ParseSinglePartPlatform<JsPlatform>(id, "js");
}

Result<CloudflarePlatform> ParseCloudflarePlatform(std::string_view id) {
  return ParseSinglePartPlatform<CloudflarePlatform>(id, "cloudflare-workers");
}

Result<std::unique_ptr<Platform>> ParsePlatform(std::string_view id) {
  std::string_view base = id.substr(0, id.find('/'));
  auto box = [](auto r) -> Result<std::unique_ptr<Platform>> {
    if (!r) return Fail(r.error());
    return std::make_unique<typename decltype(r)::value_type>(std::move(*r));
  };
  if (base == "js") return box(ParseJsPlatform(id));
  if (base == "web" || base == "desktop") return box(ParseNativePlatform(id));
  if (base == "cloudflare-workers") return box(ParseCloudflarePlatform(id));
  return Fail(Errorf("unknown platform id: {}", id));
}

bool IsWebPlatform(const Platform* p) {
  if (p == nullptr) return false;
  if (dynamic_cast<const JsPlatform*>(p) != nullptr) return true;
  if (auto* n = dynamic_cast<const NativePlatform*>(p)) return n->IsWebPlatform();
  return false;
}

}  // namespace kiln::platform
