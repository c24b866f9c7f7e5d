// The memory allocator's settings for this system's processes.
#pragma once

namespace platform::proc {

// Keeps freed memory of up to tens of megabytes in the process instead of handing it back to the
// system at once, and takes blocks up to the largest stream message from the heap. Without it,
// every large message (a file block, an RPC of a megabyte) maps fresh pages and faults each one
// in again, which costs more than the work on the message. Call once, early in main.
void TuneAllocator();

}  // namespace platform::proc
