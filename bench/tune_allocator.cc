// Every benchmark runs with the allocator settings of the program's own processes.
#include "platform/proc/alloc.h"

namespace {

const bool kAllocatorTuned = [] {
  platform::proc::TuneAllocator();
  return true;
}();

}  // namespace
