// Small helpers shared by the database's tests: the background context, fresh file paths and
// bytes as hex text.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/testing/tempdir.h"

namespace db::q9db::testutil {

inline base::context::Context Bg() { return base::context::Background(); }

// A path no file stands at yet, in a folder of this process's own that goes when it exits.
inline std::string TempPath(const std::string& name) {
  static std::atomic<int> n{0};
  return base::testing::ProcessDir("ost-q9db") + "/" + name + std::to_string(n++);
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
