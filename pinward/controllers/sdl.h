// The SDL3 functions the mod runtime binds for game-controller input, loaded at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "platform/dynlib/dynlib.h"

namespace pinward::controllers {

struct sdlGUID {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

// SDL3's SDL_VirtualJoystickDesc as SDL3 lays it out; the callbacks and user data stay zero.
struct sdlVirtualJoystickDesc {
  uint32_t version = 0;
  uint16_t kind = 0, vendor = 0, product = 0, naxes = 0, nbuttons = 0, nballs = 0, nhats = 0,
           ntouchpads = 0, nsensors = 0;
  uint16_t padding[3] = {};
  uint32_t buttonMask = 0;
  uint32_t axisMask = 0;
  const char* name = nullptr;
  const void* touchpads = nullptr;
  const void* sensors = nullptr;
  void* userdata = nullptr;
  void* Update = nullptr;
  void* SetPlayerIndex = nullptr;
  void* Rumble = nullptr;
  void* RumbleTriggers = nullptr;
  void* SetLED = nullptr;
  void* SendEffect = nullptr;
  void* SetSensorsEnabled = nullptr;
  void* Cleanup = nullptr;
};

using sdlHandle = void*;
using sdlEvent = void*;

struct sdlLib {
  bool (*SetHint)(const char*, const char*) = nullptr;
  bool (*InitSubSystem)(uint32_t) = nullptr;
  void (*QuitSubSystem)(uint32_t) = nullptr;
  const char* (*GetError)() = nullptr;
  void (*Free)(void*) = nullptr;
  bool (*WaitEventTimeout)(sdlEvent, int32_t) = nullptr;
  bool (*PollEvent)(sdlEvent) = nullptr;
  bool (*PushEvent)(sdlEvent) = nullptr;
  void* (*GetJoysticks)(int32_t*) = nullptr;
  bool (*IsGamepad)(uint32_t) = nullptr;
  sdlHandle (*OpenJoystick)(uint32_t) = nullptr;
  void (*CloseJoystick)(sdlHandle) = nullptr;
  sdlHandle (*OpenGamepad)(uint32_t) = nullptr;
  void (*CloseGamepad)(sdlHandle) = nullptr;
  sdlHandle (*GetGamepadJoystick)(sdlHandle) = nullptr;
  const char* (*GetJoystickName)(sdlHandle) = nullptr;
  uint16_t (*GetJoystickVendor)(sdlHandle) = nullptr;
  uint16_t (*GetJoystickProduct)(sdlHandle) = nullptr;
  int32_t (*GetNumJoystickAxes)(sdlHandle) = nullptr;
  int32_t (*GetNumJoystickButtons)(sdlHandle) = nullptr;
  int32_t (*GetNumJoystickHats)(sdlHandle) = nullptr;
  int16_t (*GetJoystickAxis)(sdlHandle, int32_t) = nullptr;
  bool (*GetJoystickButton)(sdlHandle, int32_t) = nullptr;
  uint8_t (*GetJoystickHat)(sdlHandle, int32_t) = nullptr;
  int16_t (*GetGamepadAxis)(sdlHandle, int32_t) = nullptr;
  bool (*GetGamepadButton)(sdlHandle, int32_t) = nullptr;
  uint32_t (*AttachVirtualJoystick)(const sdlVirtualJoystickDesc*) = nullptr;
  bool (*DetachVirtualJoystick)(uint32_t) = nullptr;
  bool (*SetJoystickVirtualAxis)(sdlHandle, int32_t, int16_t) = nullptr;
  bool (*SetJoystickVirtualButton)(sdlHandle, int32_t, bool) = nullptr;
  bool (*SetJoystickVirtualHat)(sdlHandle, int32_t, uint8_t) = nullptr;
  void (*UpdateJoysticks)() = nullptr;
  // SDL_GetJoystickGUID returns a 16-byte structure, which the C calling convention returns in
  // registers or through a hidden pointer as the platform requires; calling it through this
  // declaration lets the compiler follow that convention.
  sdlGUID (*guid)(sdlHandle) = nullptr;

  std::optional<platform::dynlib::Library> library;
};

// Loads the library at path and binds every entry; the first missing symbol fails the load with
// "controllers: resolve <symbol>: <cause>" and the library is unloaded.
base::errors::Result<std::shared_ptr<sdlLib>> openSDL(const std::string& path);

// The loaded library of the process, once a load succeeded.
class sdlCache {
 public:
  base::errors::Error loadPath(const std::string& path);
  std::shared_ptr<sdlLib> lib() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<sdlLib> lib_;
};

sdlCache& TheCache();

}  // namespace pinward::controllers
