#include "db/block/gc/legacy.h"

#include "db/block/gc/children.h"

namespace db::block::gc {

namespace errors = base::errors;

Result<std::string> LegacyRecordKey(std::string_view legacy) {
  if (legacy.empty()) return errors::Fail(errors::New("decode empty reference graph record"));
  std::string key(1, legacy[0]);
  std::string_view rest = legacy.substr(1);
  while (!rest.empty()) {
    if (rest.size() < 4) {
      return errors::Fail(errors::Errorf("decode reference graph record {}", QuoteNode(legacy)));
    }
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(rest[i]);
    rest.remove_prefix(4);
    if (n > rest.size()) {
      return errors::Fail(errors::Errorf("decode reference graph record {}", QuoteNode(legacy)));
    }
    AppendNode(key, LegacyBlockIRI(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  return key;
}

Result<Format3Record> ConvertFormat3Record(std::string_view key) {
  if (key.empty()) return errors::Fail(errors::New("decode empty reference graph record"));
  Format3Record out;
  if (key[0] != kKindForward && key[0] != kKindIncoming) {
    out.keep = true;
    return out;
  }
  auto fail = [&](Error cause) {
    return errors::Fail(errors::WithCause(
        fmt::format("decode reference graph record {}: {}", QuoteNode(key), cause.Message()),
        cause));
  };
  auto first = ReadNode(key.substr(1));
  if (!first) return fail(first.error());
  auto second = ReadNode(first->rest);
  if (!second) return fail(second.error());
  bool fwd = key[0] == kKindForward;
  const std::string& subject = fwd ? first->node : second->node;
  const std::string& object = fwd ? second->node : first->node;
  ChildEdge ce = ClassifyChildEdge(subject, object);
  if (fwd) {
    if (ce.ok && !ce.child.empty()) {
      out.has_edge = true;
      out.edge = {subject, object, false};
    } else if (!ce.ok) {
      out.keep = true;
    }
    return out;
  }
  if (IsBlockNode(object)) {
    out.keep = !ce.ok;
    out.has_edge = true;
    out.edge = {std::string(kUnreferenced), object, false};
    return out;
  }
  out.keep = true;
  return out;
}

}  // namespace db::block::gc
