// Processes: the running processes by image name, handles that stay bound to one process (a
// pidfd, so a reused process id is never mistaken for it), waits that a context ends, and
// starting programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::proc {

// The process has exited (or never existed).
const base::errors::Error& ErrExited();

// Calls fn with each live process's id and lower-cased image name: the file name of its first
// argument (split at "/" and "\", so a Windows program under Wine shows its .exe name), else its
// kernel name. Zombies are left out.
base::errors::Error Scan(const std::function<void(uint32_t pid, std::string_view name)>& fn);

class Process {
 public:
  // A handle to the process of pid; ErrExited when there is none.
  static base::errors::Result<Process> Open(uint32_t pid);
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  uint32_t pid() const { return pid_; }
  // When the process started; ErrExited when it has ended (the answer is then not trusted).
  base::errors::Result<std::chrono::system_clock::time_point> StartTime() const;
  // Blocks until the process exits (nil) or ctx ends (its error).
  base::errors::Error Wait(const base::context::Context& ctx) const;
  // Sends sig to this process, never to another that took its id.
  base::errors::Error Signal(int sig) const;

 private:
  Process(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  uint32_t pid_ = 0;
};

uint32_t Self();
// The path of the running executable, links resolved.
base::errors::Result<std::string> Executable();
// This process's arguments after the program name.
std::vector<std::string> Arguments();
// This process's environment as "name=value" entries.
std::vector<std::string> Environ();

// Starts argv[0] with argv and env (entries "name=value") as a child of this process; the caller
// reaps it with Reap.
base::errors::Result<uint32_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);
// Waits for a child started by Spawn and returns its exit code (128 + signal when killed).
base::errors::Result<int> Reap(uint32_t pid);
// Starts a program that is no child of this process: nobody waits for it.
base::errors::Error SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace platform::proc
