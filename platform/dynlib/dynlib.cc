#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

namespace platform::dynlib {

base::errors::Result<Library> Library::Open(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return base::errors::Fail(base::errors::New(e ? e : "cannot load " + path));
  }
  return Library(h);
}

base::errors::Result<void*> Library::Symbol(const std::string& name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name.c_str());
  if (!p) {
    const char* e = ::dlerror();
    return base::errors::Fail(base::errors::New(e ? e : "undefined symbol: " + name));
  }
  return p;
}

void Library::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace platform::dynlib
