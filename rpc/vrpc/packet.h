// Packets of a call, their validation and constructors, and RawMessage.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "proto/runtime/record.h"
#include "rpc/vrpc/errors.h"
#include "rpc/vrpc/vrpc.pb.h"

namespace rpc::vrpc {

// Takes the bytes of one encoded packet (valid only during the call).
using DataHandler = std::function<Error(std::span<const uint8_t>)>;
// Takes one decoded packet.
using PacketHandler = std::function<Error(Packet&)>;
// Takes the error with which reading ended (null on a clean end).
using CloseHandler = std::function<void(Error)>;

Error Validate(const Packet& p);
Error Validate(const CallStart& s);
Error Validate(const CallData& d);

Packet NewCallStartPacket(std::string service, std::string method, std::string data,
                          bool data_is_zero);
// With an error, the packet completes the direction and carries the error's text and code.
Packet NewCallDataPacket(std::string data, bool data_is_zero, bool complete, const Error& err);
Packet NewCallCancelPacket();
// Decodes each frame into a new packet and hands it to h.
DataHandler NewPacketDataHandler(PacketHandler h);

// A message whose encoding is simply its bytes, to relay calls without decoding them. With copy
// set it keeps a private copy of what it is given (reusing its storage); without, it keeps what
// it is handed (SetOwned) or a view of bytes the caller keeps alive (SetData).
class RawMessage final : public proto::runtime::Message {
 public:
  explicit RawMessage(bool copy) : copy_(copy) {}

  std::string_view GetData() const { return view_; }
  void SetData(std::string_view data);
  // Takes the bytes over (copied when copy is set).
  void SetOwned(std::string data);
  bool copy() const { return copy_; }
  // Length 0, storage kept.
  void Clear() {
    own_.clear();
    view_ = {};
  }
  // MarshalToSizedBufferVT: copies the bytes when buf is exactly their length.
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;

  std::string_view TypeName() const override { return "RawMessage"; }
  size_t SizeVT() const override { return view_.size(); }
  uint8_t* WriteVT(uint8_t* end) const override;
  Error ReadVT(const uint8_t* p, const uint8_t* end, int depth) override;
  void MarshalProtoJSON(proto::runtime::JsonWriter& w) const override;
  void UnmarshalProtoJSON(proto::runtime::JsonReader& r) override;
  void WriteText(proto::runtime::TextWriter& t) const override;
  // Drops the storage.
  void Reset() override {
    std::string().swap(own_);
    view_ = {};
  }
  std::unique_ptr<proto::runtime::Message> CloneMessageVT() const override;
  bool EqualMessageVT(const proto::runtime::Message& other) const override;

 private:
  bool copy_;
  std::string own_;
  std::string_view view_;
};

}  // namespace rpc::vrpc
