// Platform ids: the kind of machine a build runs on, as "/"-separated parts such as
// "desktop/windows/amd64", "web/js/wasm", "js" or "cloudflare-workers".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace kiln::platform {

class Platform {
 public:
  virtual ~Platform() = default;
  // The first part of the canonical id: "desktop", "web", "js" or "cloudflare-workers".
  virtual std::string GetBasePlatformID() const = 0;
  // The extension of the platform's executables with its dot, or empty.
  virtual std::string GetExecutableExt() const = 0;
  // The id as it was parsed, or the canonical id when none was kept.
  virtual std::string GetInputPlatformID() const = 0;
  // The canonical id.
  virtual std::string GetPlatformID() const = 0;
};

// A desktop or web build of the program itself. Absent or empty parts read as windows/amd64.
class NativePlatform final : public Platform {
 public:
  std::optional<std::string> os;
  std::optional<std::string> arch;
  // The ARM version when the architecture is "arm" (5 to 7).
  std::optional<int> arm_version;
  std::string input_platform_id;

  std::string GetOS() const;
  std::string GetArch() const;
  // The ARM version; 7 for "arm" without one; 0 for other architectures.
  int GetArmVersion() const;
  // The operating system is "js" or the architecture "wasm".
  bool IsWebPlatform() const;

  std::string GetBasePlatformID() const override;
  std::string GetExecutableExt() const override;
  std::string GetInputPlatformID() const override;
  std::string GetPlatformID() const override;
};

// A JavaScript module build ("js").
class JsPlatform final : public Platform {
 public:
  std::string input_platform_id;
  std::string GetBasePlatformID() const override { return "js"; }
  std::string GetExecutableExt() const override { return ".mjs"; }
  std::string GetInputPlatformID() const override;
  std::string GetPlatformID() const override { return "js"; }
};

// A Cloudflare Workers build ("cloudflare-workers").
class CloudflarePlatform final : public Platform {
 public:
  std::string input_platform_id;
  std::string GetBasePlatformID() const override { return "cloudflare-workers"; }
  std::string GetExecutableExt() const override { return ".mjs"; }
  std::string GetInputPlatformID() const override;
  std::string GetPlatformID() const override { return "cloudflare-workers"; }
};

// Parses an id by its first part: "desktop" and "web" are native, "js" and "cloudflare-workers"
// their own kinds; anything else fails with "unknown platform id: <id>".
base::errors::Result<std::unique_ptr<Platform>> ParsePlatform(std::string_view id);
base::errors::Result<NativePlatform> ParseNativePlatform(std::string_view id);
base::errors::Result<JsPlatform> ParseJsPlatform(std::string_view id);
base::errors::Result<CloudflarePlatform> ParseCloudflarePlatform(std::string_view id);

// True for a JsPlatform and for a web NativePlatform; false for anything else or null.
bool IsWebPlatform(const Platform* p);

}  // namespace kiln::platform
