// A small file-backed key tree standing in for the user's registry hive: a key is a folder under
// $XDG_CONFIG_HOME/ostravine-registry/HKCU (its "\"-separated path turned into folders), a
// value a file of that name holding the value's text (a DWORD as decimal digits). A key can be
// watched for changes of its values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/errors.h"

namespace platform::regkey {

class Key {
 public:
  // Opens an existing key of the current user ("Software\Valve\Steam").
  static base::errors::Result<Key> Open(const std::string& path);
  // Opens the key, creating it and its parents when missing.
  static base::errors::Result<Key> Create(const std::string& path);

  const std::string& folder() const { return folder_; }
  base::errors::Result<std::string> ReadString(const std::string& name) const;
  base::errors::Result<uint32_t> ReadDword(const std::string& name) const;
  base::errors::Error WriteString(const std::string& name, const std::string& value) const;
  base::errors::Error WriteDword(const std::string& name, uint32_t value) const;
  base::errors::Error Delete(const std::string& name) const;

 private:
  explicit Key(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// Reports changes of a key's values: Arm before reading, then Wait returns once a value was
// written, replaced or deleted after the arming.
class Watch {
 public:
  static base::errors::Result<Watch> Start(const Key& key);
  Watch(Watch&& o) noexcept;
  Watch& operator=(Watch&&) = delete;
  Watch(const Watch&) = delete;
  ~Watch();
  // Blocks until the key changed; an error ends the watch.
  base::errors::Error Wait();
  // Ends a current or later Wait with an error.
  void Stop();

 private:
  Watch(int inotify, int stop) : inotify_(inotify), stop_(stop) {}
  int inotify_ = -1;
  int stop_ = -1;
};

}  // namespace platform::regkey
