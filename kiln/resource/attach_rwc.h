// The byte stream carried by the mux_data messages of an attach stream.
#pragma once

#include <functional>
#include <string>

#include "base/conn/conn.h"
#include "base/errors/errors.h"

namespace kiln::resource {

class AttachMuxDataRwc final : public base::conn::ReadWriteCloser {
 public:
  // Sends the bytes as one mux_data message.
  using SendFunc = std::function<base::errors::Error(std::string)>;
  // The bytes of the next mux_data message; empty when the message received was another kind.
  using RecvFunc = std::function<base::errors::Result<std::string>()>;

  AttachMuxDataRwc(SendFunc send, RecvFunc recv)
      : send_mux_data_(std::move(send)), recv_mux_data_(std::move(recv)) {}

  // One reader at a time: waits for a non-empty chunk when nothing is buffered.
  base::conn::IoResult Read(std::span<uint8_t> p) override;
  // One mux_data message per write, empty writes included.
  base::conn::IoResult Write(std::span<const uint8_t> p) override;
  // The owner of the session ends the stream.
  base::errors::Error Close() override { return nullptr; }

 private:
  SendFunc send_mux_data_;
  RecvFunc recv_mux_data_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace kiln::resource
