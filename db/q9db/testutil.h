// Small helpers shared by the database's tests: the background context, fresh file paths and
// bytes as hex text.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context/context.h"

namespace db::q9db::testutil {

inline base::context::Context Bg() { return base::context::Background(); }

// A path no file stands at yet, in a folder of this process's own. Each test runs in a process
// of its own and process ids come back, so whatever an earlier process left there is removed.
inline std::string TempPath(const std::string& name) {
  namespace fs = std::filesystem;
  static std::atomic<int> n{0};
  auto dir = fs::temp_directory_path() / ("ost-q9db-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path p = dir / (name + std::to_string(n++));
  fs::remove(p);
  fs::remove(p.string() + ".link");
  return p.string();
}

// Bytes as lower-case hex pairs.
inline std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace db::q9db::testutil
