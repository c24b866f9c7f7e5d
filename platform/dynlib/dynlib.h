// Shared libraries loaded at run time.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace platform::dynlib {

class Library {
 public:
  static base::errors::Result<Library> Open(const std::string& path);
  Library(Library&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Library& operator=(Library&&) = delete;
  Library(const Library&) = delete;
  ~Library() { Close(); }
  // The address of a symbol; fails with the loader's message when it is missing.
  base::errors::Result<void*> Symbol(const std::string& name) const;
  void Close();

 private:
  explicit Library(void* h) : handle_(h) {}
  void* handle_ = nullptr;
};

}  // namespace platform::dynlib
