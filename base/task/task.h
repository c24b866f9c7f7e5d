// Tasks: functions started beside the caller.
//
// A task runs on a thread of its own and may block freely. Finished tasks leave their thread
// parked for a short while so that the next Start can reuse it instead of creating a new one.
#pragma once

#include <functional>

namespace base::task {

using Func = std::move_only_function<void()>;

// Starts fn beside the caller. fn must not throw; an escaping exception ends the process.
void Start(Func fn);

}  // namespace base::task
