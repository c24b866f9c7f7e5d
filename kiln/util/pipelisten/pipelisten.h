// The listener of the named pipe over which a child process reaches its host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "platform/sock/sock.h"

namespace kiln::util::pipelisten {

class PipeListener final : public ::platform::sock::Listener {
 public:
  PipeListener(std::unique_ptr<::platform::sock::Listener> inner, std::string root_dir,
               std::function<base::errors::Error()> cleanup)
      : inner_(std::move(inner)), root_dir_(std::move(root_dir)), cleanup_(std::move(cleanup)) {}

  base::errors::Result<std::unique_ptr<base::conn::Conn>> Accept(
      const base::context::Context& ctx) override {
    return inner_->Accept(ctx);
  }
  base::conn::Addr Addr() const override { return inner_->Addr(); }
  // Closes the listener once, then runs the clean-up; every call returns the first close's error.
  base::errors::Error Close() override;
  const std::string& RootDir() const { return root_dir_; }

 private:
  std::unique_ptr<::platform::sock::Listener> inner_;
  std::string root_dir_;
  std::function<base::errors::Error()> cleanup_;
  std::once_flag once_;
  base::errors::Error err_;
};

// Listens on the program's pipe of that name; a peer check, when given, refuses every client
// process whose id it does not pass.
base::errors::Result<std::unique_ptr<PipeListener>> Listen(
    const base::log::Logger& le, std::string_view root_dir, std::string_view pipe_name,
    std::function<bool(uint32_t pid)> peer_pid_check = {});

}  // namespace kiln::util::pipelisten
