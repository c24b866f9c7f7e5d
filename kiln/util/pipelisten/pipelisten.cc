#include "kiln/util/pipelisten/pipelisten.h"

#include "util/pipesock/pipesock.h"

namespace kiln::util::pipelisten {

base::errors::Error PipeListener::Close() {
  std::call_once(once_, [this] {
    err_ = inner_->Close();
    if (cleanup_) {
      base::errors::Error cleanup_err = cleanup_();
      if (!err_) err_ = cleanup_err;
    }
  });
  return err_;
}

base::errors::Result<std::unique_ptr<PipeListener>> Listen(
    const base::log::Logger& le, std::string_view root_dir, std::string_view pipe_name,
    std::function<bool(uint32_t pid)> peer_pid_check) {
  auto inner =
      ::util::pipesock::BuildPipeListener(le, root_dir, pipe_name, std::move(peer_pid_check));
  if (!inner) return base::errors::Fail(inner.error());
  return std::make_unique<PipeListener>(std::move(*inner), std::string(root_dir),
                                        [] { return base::errors::Error(); });
}

}  // namespace kiln::util::pipelisten
