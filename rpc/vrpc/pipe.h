// An in-memory, unbuffered, full-duplex byte pipe: a write hands its bytes straight to the reader
// on the other end and returns once they were all read; nothing is buffered in between.
#pragma once

#include <memory>
#include <utility>

#include "base/conn/conn.h"

namespace rpc::vrpc {

// The two ends. Close of either end ends reads and writes on both (the other end reads "EOF",
// this end's own calls fail with base::conn::ErrClosed()).
std::pair<std::shared_ptr<base::conn::ReadWriteCloser>,
          std::shared_ptr<base::conn::ReadWriteCloser>>
NewPipe();

}  // namespace rpc::vrpc
