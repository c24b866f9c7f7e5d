#include "pinward/controllers/sdl.h"

namespace pinward::controllers {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;

namespace {

template <class F>
Error Bind(const platform::dynlib::Library& lib, const char* symbol, F* slot) {
  auto p = lib.Symbol(symbol);
  if (!p) return base::errors::New(std::string("controllers: resolve ") + symbol + ": " + p.error().Message());
  *slot = reinterpret_cast<F>(*p);
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<sdlLib>> openSDL(const std::string& path) {
  auto lib = platform::dynlib::Library::Open(path);
  if (!lib) return Fail(lib.error());
  auto s = std::make_shared<sdlLib>();
  const platform::dynlib::Library& l = *lib;
  Error err;
#define OST_SDL_BIND(entry, symbol) \
  if (!err) err = Bind(l, symbol, &s->entry)
  OST_SDL_BIND(SetHint, "SDL_SetHint");
  OST_SDL_BIND(InitSubSystem, "SDL_InitSubSystem");
  OST_SDL_BIND(QuitSubSystem, "SDL_QuitSubSystem");
  OST_SDL_BIND(GetError, "SDL_GetError");
  OST_SDL_BIND(Free, "SDL_free");
  OST_SDL_BIND(WaitEventTimeout, "SDL_WaitEventTimeout");
  OST_SDL_BIND(PollEvent, "SDL_PollEvent");
  OST_SDL_BIND(PushEvent, "SDL_PushEvent");
  OST_SDL_BIND(GetJoysticks, "SDL_GetJoysticks");
  OST_SDL_BIND(IsGamepad, "SDL_IsGamepad");
  OST_SDL_BIND(OpenJoystick, "SDL_OpenJoystick");
  OST_SDL_BIND(CloseJoystick, "SDL_CloseJoystick");
  OST_SDL_BIND(OpenGamepad, "SDL_OpenGamepad");
  OST_SDL_BIND(CloseGamepad, "SDL_CloseGamepad");
  OST_SDL_BIND(GetGamepadJoystick, "SDL_GetGamepadJoystick");
  OST_SDL_BIND(GetJoystickName, "SDL_GetJoystickName");
  OST_SDL_BIND(GetJoystickVendor, "SDL_GetJoystickVendor");
  OST_SDL_BIND(GetJoystickProduct, "SDL_GetJoystickProduct");
  OST_SDL_BIND(GetNumJoystickAxes, "SDL_GetNumJoystickAxes");
  OST_SDL_BIND(GetNumJoystickButtons, "SDL_GetNumJoystickButtons");
  OST_SDL_BIND(GetNumJoystickHats, "SDL_GetNumJoystickHats");
  OST_SDL_BIND(GetJoystickAxis, "SDL_GetJoystickAxis");
  OST_SDL_BIND(GetJoystickButton, "SDL_GetJoystickButton");
  OST_SDL_BIND(GetJoystickHat, "SDL_GetJoystickHat");
  OST_SDL_BIND(GetGamepadAxis, "SDL_GetGamepadAxis");
  OST_SDL_BIND(GetGamepadButton, "SDL_GetGamepadButton");
  OST_SDL_BIND(AttachVirtualJoystick, "SDL_AttachVirtualJoystick");
  OST_SDL_BIND(DetachVirtualJoystick, "SDL_DetachVirtualJoystick");
  OST_SDL_BIND(SetJoystickVirtualAxis, "SDL_SetJoystickVirtualAxis");
  OST_SDL_BIND(SetJoystickVirtualButton, "SDL_SetJoystickVirtualButton");
  OST_SDL_BIND(SetJoystickVirtualHat, "SDL_SetJoystickVirtualHat");
  OST_SDL_BIND(UpdateJoysticks, "SDL_UpdateJoysticks");
  OST_SDL_BIND(guid, "SDL_GetJoystickGUID");
#undef OST_SDL_BIND
  if (err) return Fail(err);  // the library is unloaded with lib
  s->library.emplace(std::move(*lib));
  return s;
}

Error sdlCache::loadPath(const std::string& path) {
  std::lock_guard lock(mu_);
  if (lib_) return nullptr;
  auto lib = openSDL(path);
  if (!lib) return lib.error();
  lib_ = *lib;
  return nullptr;
}

std::shared_ptr<sdlLib> sdlCache::lib() const {
  std::lock_guard lock(mu_);
  return lib_;
}

sdlCache& TheCache() {
  static sdlCache* c = new sdlCache;
  return *c;
}

}  // namespace pinward::controllers
