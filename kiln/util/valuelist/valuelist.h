// Mirroring a remote directive instance's value set into a local one.
//
// The remote side streams one response per value addition (its value id and the value), per
// removal (the value id and removed) and per idle change (idle 1: not idle; any other non-zero
// value: idle). WatchDirectiveViaStream applies them to the local instance's value handler,
// mapping the remote value ids to the local ones; the map lives as long as one watch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/conn/conn.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "bus/directive/directive.h"

namespace kiln::util::valuelist {

using base::context::Context;
using base::errors::Error;

// Marks the local instance idle (true) or not (false).
using MarkIdleFn = std::function<void(bool idle)>;

// Reads responses from strm until the context ends ("context canceled"), a receive fails (that
// error; at the normal end the end-of-stream error) or, with return_if_idle, the first idle
// report (no error). On every way out the stream's sending side and the stream are closed; a
// close error is returned only when the watch was ending without one.
//
// Resp offers GetValueId, GetRemoved, GetValue (a record, copied into the added value) and
// GetIdle; Stream offers Recv → Result<Resp>, CloseSend and Close. Values are added as
// shared_ptr<const V> with V the record type of GetValue.
template <class Resp, class Stream>
Error WatchDirectiveViaStream(const Context& ctx, Stream& strm,
                              bus::directive::ValueHandler& handler, const MarkIdleFn& mark_idle,
                              bool return_if_idle) {
  using V = std::remove_cvref_t<decltype(std::declval<const Resp&>().GetValue())>;
  std::unordered_map<uint32_t, uint32_t> ids;
  Error result;
  for (;;) {
    if (ctx.IsDone()) {
      result = base::context::Canceled();
      break;
    }
    auto resp = strm.Recv();
    if (!resp) {
      result = resp.error();
      break;
    }
    if (uint32_t vid = resp->GetValueId(); vid != 0) {
      if (auto it = ids.find(vid); it != ids.end()) {
        uint32_t local = it->second;
        ids.erase(it);
        handler.RemoveValue(local);
      }
      if (!resp->GetRemoved()) {
        auto [local, accepted] = handler.AddValue(
            bus::directive::MakeValue(std::make_shared<const V>(resp->GetValue())));
        if (accepted) ids[vid] = local;
      }
    }
    uint32_t idle = resp->GetIdle();
    if (idle == 0) continue;
    if (mark_idle) mark_idle(idle != 1);
    if (return_if_idle && idle != 1) break;
  }
  strm.CloseSend();
  Error close_err = strm.Close();
  if (!result && close_err) result = close_err;
  return result;
}

}  // namespace kiln::util::valuelist
