// A stand-in for SDL3 in the loader tests: every bound symbol, or all but SDL_PushEvent when
// built with OST_SDL_STUB_NO_PUSH. SDL_GetJoystickGUID gives back a fixed GUID.
#include <cstdint>

extern "C" {
int SDL_SetHint() { return 1; }
int SDL_InitSubSystem() { return 1; }
int SDL_QuitSubSystem() { return 1; }
int SDL_GetError() { return 1; }
int SDL_free() { return 1; }
int SDL_WaitEventTimeout() { return 1; }
int SDL_PollEvent() { return 1; }
#ifndef OST_SDL_STUB_NO_PUSH
int SDL_PushEvent() { return 1; }
#endif
int SDL_GetJoysticks() { return 1; }
int SDL_IsGamepad() { return 1; }
int SDL_OpenJoystick() { return 1; }
int SDL_CloseJoystick() { return 1; }
int SDL_OpenGamepad() { return 1; }
int SDL_CloseGamepad() { return 1; }
int SDL_GetGamepadJoystick() { return 1; }
int SDL_GetJoystickName() { return 1; }
int SDL_GetJoystickVendor() { return 1; }
int SDL_GetJoystickProduct() { return 1; }
int SDL_GetNumJoystickAxes() { return 1; }
int SDL_GetNumJoystickButtons() { return 1; }
int SDL_GetNumJoystickHats() { return 1; }
int SDL_GetJoystickAxis() { return 1; }
int SDL_GetJoystickButton() { return 1; }
int SDL_GetJoystickHat() { return 1; }
int SDL_GetGamepadAxis() { return 1; }
int SDL_GetGamepadButton() { return 1; }
int SDL_AttachVirtualJoystick() { return 1; }
int SDL_DetachVirtualJoystick() { return 1; }
int SDL_SetJoystickVirtualAxis() { return 1; }
int SDL_SetJoystickVirtualButton() { return 1; }
int SDL_SetJoystickVirtualHat() { return 1; }
int SDL_UpdateJoysticks() { return 1; }
struct Guid { uint64_t lo, hi; };
Guid SDL_GetJoystickGUID(void*) { return {0x0102030405060708ull, 0x1112131415161718ull}; }
}
