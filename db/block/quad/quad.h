// Graph quads as the world graph stores them.
#pragma once

#include <optional>

#include "db/block/quad/quad.pb.h"

namespace db::block::quad {

// Subject, predicate or object empty (the label may be); an absent quad is empty.
inline bool IsEmpty(const Quad* q) {
  return !q || q->subject.empty() || q->predicate.empty() || q->obj.empty();
}

// The four values without unknown fields; none for an absent quad.
inline std::optional<Quad> Clone(const Quad* q) {
  if (!q) return std::nullopt;
  Quad out;
  out.subject = q->subject;
  out.predicate = q->predicate;
  out.obj = q->obj;
  out.label = q->label;
  return out;
}

}  // namespace db::block::quad
