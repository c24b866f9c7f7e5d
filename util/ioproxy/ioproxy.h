// Joining two byte streams.
#pragma once

#include <functional>
#include <memory>

#include "base/conn/conn.h"

namespace util::ioproxy {

// Copies a to b and b to a, each direction in a task of its own, and returns at once. When either
// direction ends (end of stream, a read or write error, a short write), its task closes its
// source and then its destination, so the other direction is cut off too: there is no
// half-close. Each task then calls done (when given), so each stream is closed twice and done
// runs twice, from either task, possibly at the same time. Nothing reports why it ended.
void ProxyStreams(std::shared_ptr<base::conn::ReadWriteCloser> a,
                  std::shared_ptr<base::conn::ReadWriteCloser> b, std::function<void()> done);

}  // namespace util::ioproxy
