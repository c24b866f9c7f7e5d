#include "platform/signal/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>

#include "base/task/task.h"
#include "base/wait/wait.h"

namespace platform::signal {
namespace {

std::atomic<int> g_signal_pipe_write{-1};

void OnWatchedSignal(int sig) {
  int fd = g_signal_pipe_write.load();
  if (fd < 0) return;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(fd, &b, 1);
  (void)n;
}

}  // namespace

SignalContext NotifyContext(const base::context::Context& parent, bool terminate) {
  auto [ctx, cancel] = base::context::WithCancel(parent);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {ctx, [cancel = cancel] { cancel(); }};
  g_signal_pipe_write.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnWatchedSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  if (terminate) ::sigaction(SIGTERM, &sa, nullptr);

  auto done = base::wait::WaitCh::Make();
  base::task::Start([read_fd = fds[0], cancel = cancel, done] {
    while (true) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) break;
      cancel();
    }
    ::close(read_fd);
    done.Close();
  });

  auto once = std::make_shared<std::once_flag>();
  auto stop = [once, write_fd = fds[1], terminate, cancel = cancel, done] {
    std::call_once(*once, [&] {
      ::signal(SIGINT, SIG_DFL);
      if (terminate) ::signal(SIGTERM, SIG_DFL);
      g_signal_pipe_write.store(-1);
      unsigned char zero = 0;
      ssize_t n = ::write(write_fd, &zero, 1);
      (void)n;
      done.Wait();
      ::close(write_fd);
      cancel();
    });
  };
  return {ctx, stop};
}

}  // namespace platform::signal
