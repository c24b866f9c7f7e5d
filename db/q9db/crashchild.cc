// The other process of the multi-process and kill tests.
//
//   crashchild commit PATH FIRST [COUNT]  commits "n/<i>" for i from FIRST on (COUNT of them, or
//                                         until killed) and writes each acknowledged i to stdout
//   crashchild wait PATH SEQ              opens PATH and waits (up to a minute) until it has
//                                         seen commit SEQ through change signals
//   crashchild lease PATH HEXNAME         takes the named lease, writes 1 (taken) or 0 to
//                                         stdout and holds it until killed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/q9db/crashcheck.h"
#include "db/q9db/db.h"

using namespace db::q9db;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1], path = argv[2];
  uint64_t n = std::strtoull(argv[3], nullptr, 10);
  Options o;
  if (const char* small = std::getenv("Q9DB_CHILD_SMALL"); small && small[0] == '1') {
    o.checkpoint_min = o.checkpoint_max = 16 << 10;
  }
  auto db = DB::Open(path, o);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto ctx = base::context::Background();
  if (mode == "commit") {
    uint64_t count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : UINT64_MAX;
    for (uint64_t i = n; i - n < count; i++) {
      auto tx = (*db)->NewTransaction(ctx, true);
      if (!tx) return 1;
      if ((*tx)->Set(ctx, NumberedKey(i), NumberedValue(i))) return 1;
      if (Error e = (*tx)->Commit(ctx)) {
        std::fprintf(stderr, "commit: %s\n", e.Message().c_str());
        return 1;
      }
      uint64_t ack = i;
      if (::write(1, &ack, sizeof ack) != sizeof ack) return 1;
    }
    return (*db)->Close() ? 1 : 0;
  }
  if (mode == "lease") {
    std::string hex = argv[3], name;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      name.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    auto l = (*db)->TryLease(name);
    char taken = l && l->second ? 1 : 0;
    if (::write(1, &taken, 1) != 1) return 1;
    for (;;) ::pause();
  }
  if (mode == "wait") {
    char ready = 1;
    if (::write(1, &ready, 1) != 1) return 1;
    auto [wctx, cancel] = base::context::WithTimeout(ctx, std::chrono::minutes(1));
    Error e = (*db)->WaitSeq(wctx, n);
    cancel();
    if (e) {
      std::fprintf(stderr, "wait: %s\n", e.Message().c_str());
      return 1;
    }
    return (*db)->Close() ? 1 : 0;
  }
  return 2;
}
