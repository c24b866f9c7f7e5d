#include "rpc/vrpc/packet.h"

#include <cstring>

#include "proto/runtime/json.h"
#include "proto/runtime/text.h"

namespace rpc::vrpc {

namespace errors = base::errors;

Error Validate(const CallStart& s) {
  if (s.rpc_method.empty()) return ErrMethodIDEmpty();
  if (s.rpc_service.empty()) return ErrServiceIDEmpty();
  return nullptr;
}

Error Validate(const CallData& d) {
  if (d.data.empty() && !d.complete && d.error.empty() && !d.data_is_zero && d.error_code == 0) {
    return ErrInvalidEmptyPacket();
  }
  return nullptr;
}

Error Validate(const Packet& p) {
  if (const auto* s = std::get_if<Packet_CallStart>(&p.body)) {
    return Validate(s->call_start.value_or_default());
  }
  if (const auto* d = std::get_if<Packet_CallData>(&p.body)) {
    return Validate(d->call_data.value_or_default());
  }
  if (std::holds_alternative<Packet_CallCancel>(p.body)) return nullptr;
  return ErrUnrecognizedPacketType();
}

Packet NewCallStartPacket(std::string service, std::string method, std::string data,
                          bool data_is_zero) {
  CallStart s;
  s.rpc_service = std::move(service);
  s.rpc_method = std::move(method);
  s.data = std::move(data);
  s.data_is_zero = data_is_zero;
  Packet p;
  p.body = Packet_CallStart{std::move(s)};
  return p;
}

Packet NewCallDataPacket(std::string data, bool data_is_zero, bool complete, const Error& err) {
  CallData d;
  d.data = std::move(data);
  d.data_is_zero = data_is_zero;
  d.complete = complete || err;
  if (err) {
    d.error = err.Message();
    d.error_code = static_cast<ErrorCode>(ErrorCodeOf(err));
  }
  Packet p;
  p.body = Packet_CallData{std::move(d)};
  return p;
}

Packet NewCallCancelPacket() {
  Packet p;
  p.body = Packet_CallCancel{true};
  return p;
}

DataHandler NewPacketDataHandler(PacketHandler h) {
  return [h = std::move(h)](std::span<const uint8_t> data) -> Error {
    Packet p;
    if (Error err = p.UnmarshalVT(data)) return err;
    return h(p);
  };
}

// ---- RawMessage ----

void RawMessage::SetData(std::string_view data) {
  if (!copy_) {
    view_ = data;
    return;
  }
  own_.assign(data.data(), data.size());
  view_ = own_;
}

void RawMessage::SetOwned(std::string data) {
  if (copy_) {
    SetData(data);
    return;
  }
  own_ = std::move(data);
  view_ = own_;
}

Result<size_t> RawMessage::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  if (buf.size() != view_.size()) return errors::Fail(errors::New("invalid buffer length"));
  if (!view_.empty()) std::memcpy(buf.data(), view_.data(), view_.size());
  return view_.size();
}

uint8_t* RawMessage::WriteVT(uint8_t* end) const {
  uint8_t* p = end - view_.size();
  if (!view_.empty()) std::memcpy(p, view_.data(), view_.size());
  return p;
}

Error RawMessage::ReadVT(const uint8_t* p, const uint8_t* end, int /*depth*/) {
  SetData(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
  return nullptr;
}

void RawMessage::MarshalProtoJSON(proto::runtime::JsonWriter& w) const { w.Bytes(view_); }

void RawMessage::UnmarshalProtoJSON(proto::runtime::JsonReader& r) {
  std::string data;
  r.ReadBytes(&data);
  own_ = std::move(data);
  view_ = own_;
}

void RawMessage::WriteText(proto::runtime::TextWriter& t) const { t.Bytes(view_); }

std::unique_ptr<proto::runtime::Message> RawMessage::CloneMessageVT() const {
  auto m = std::make_unique<RawMessage>(true);
  m->SetData(view_);
  return m;
}

bool RawMessage::EqualMessageVT(const proto::runtime::Message& other) const {
  const auto* o = dynamic_cast<const RawMessage*>(&other);
  return o && o->view_ == view_;
}

}  // namespace rpc::vrpc
