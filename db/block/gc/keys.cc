#include "db/block/gc/keys.h"

#include "proto/runtime/format.h"

namespace db::block::gc {

namespace errors = base::errors;

std::string BlockIRI(const BlockRef* ref) {
  if (!ref || !ref->hash || ref->hash->hash.empty() || ref->hash->hash_type == 0) return {};
  const std::string& d = ref->hash->hash;
  std::string out;
  out.reserve(d.size() + 7);
  out.append(kBlockPrefix);
  out.push_back(static_cast<char>(static_cast<uint8_t>(ref->hash->hash_type)));
  out.append(d);
  return out;
}

bool IsBlockNode(std::string_view node) {
  if (node.size() <= kBlockPrefix.size() || node.substr(0, kBlockPrefix.size()) != kBlockPrefix) {
    return false;
  }
  std::string_view enc = node.substr(kBlockPrefix.size());
  size_t n = BlockEncLen(static_cast<uint8_t>(enc[0]));
  return n != 0 && enc.size() == n;
}

std::optional<BlockRef> ParseBlockIRI(std::string_view node) {
  if (!IsBlockNode(node)) return std::nullopt;
  BlockRef ref;
  net::hash::Hash h;
  h.hash_type = static_cast<net::hash::HashType>(static_cast<uint8_t>(node[kBlockPrefix.size()]));
  h.hash = std::string(node.substr(kBlockPrefix.size() + 1));
  ref.hash = std::move(h);
  return ref;
}

std::string BlockNodeFromEnc(std::string_view enc) {
  std::string out;
  out.reserve(kBlockPrefix.size() + enc.size());
  out.append(kBlockPrefix);
  out.append(enc);
  return out;
}

std::string FormatIRI(std::string_view node) {
  auto ref = ParseBlockIRI(node);
  if (!ref) return std::string(node);
  return std::string(kBlockPrefix) + MarshalString(&*ref);
}

std::vector<std::string> FormatIRIs(std::span<const std::string> nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(FormatIRI(n));
  return out;
}

std::string LegacyBlockIRI(std::string_view node) {
  if (node.size() <= kBlockPrefix.size() || node.substr(0, kBlockPrefix.size()) != kBlockPrefix) {
    return std::string(node);
  }
  auto ref = UnmarshalBlockRefB58(node.substr(kBlockPrefix.size()));
  if (!ref || !*ref) return std::string(node);
  std::string iri = BlockIRI(&**ref);
  return iri.empty() ? std::string(node) : iri;
}

bool IsPermanentRoot(std::string_view node) { return node == kGCRoot || node == kUnreferenced; }

std::string_view OwnerKind(std::string_view node) {
  size_t i = node.find(':');
  return i == std::string_view::npos ? node : node.substr(0, i);
}

void AppendUvarint(std::string& buf, uint64_t v) {
  while (v >= 0x80) {
    buf.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  buf.push_back(static_cast<char>(v));
}

size_t ReadUvarint(std::string_view buf, uint64_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < buf.size() && i < 10; ++i) {
    uint8_t b = static_cast<uint8_t>(buf[i]);
    if (i == 9 && b > 1) return 0;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = v;
      return i + 1;
    }
  }
  return 0;
}

void AppendBE64(std::string& buf, uint64_t v) {
  for (int i = 7; i >= 0; --i) buf.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t ReadBE64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

void AppendNode(std::string& buf, std::string_view node) {
  if (IsBlockNode(node)) {
    buf.append(node.substr(kBlockPrefix.size()));
    return;
  }
  buf.push_back('\0');
  AppendUvarint(buf, node.size());
  buf.append(node);
}

std::string GraphKey(char kind, std::initializer_list<std::string_view> nodes) {
  size_t n = 1;
  for (auto node : nodes) n += node.size() + 11;
  std::string key;
  key.reserve(n);
  key.push_back(kind);
  for (auto node : nodes) AppendNode(key, node);
  return key;
}

std::string EdgeKey(std::string_view subject, std::string_view object) {
  bool sb = IsBlockNode(subject), ob = IsBlockNode(object);
  if (sb && ob) return GraphKey(kKindChildren, {subject});
  if (subject == kUnreferenced && ob) return GraphKey(kKindChildren, {object});
  return GraphKey(kKindForward, {subject, object});
}

std::string LastNode(std::string_view prefix, std::string_view key) {
  if (key.size() <= prefix.size()) return {};
  std::string_view rest = key.substr(prefix.size());
  if (rest[0] != '\0') return BlockNodeFromEnc(rest);
  uint64_t len = 0;
  size_t n = ReadUvarint(rest.substr(1), &len);
  if (n == 0) return {};
  std::string_view name = rest.substr(1 + n);
  return std::string(name);
}

Result<ReadNodeResult> ReadNode(std::string_view buf) {
  if (buf.empty()) return errors::Fail(errors::New("missing node"));
  uint8_t t = static_cast<uint8_t>(buf[0]);
  if (t == 0) {
    uint64_t len = 0;
    size_t n = ReadUvarint(buf.substr(1), &len);
    if (n == 0 || len > buf.size() - 1 - n) {
      return errors::Fail(errors::New("truncated text node"));
    }
    return ReadNodeResult{std::string(buf.substr(1 + n, len)), buf.substr(1 + n + len)};
  }
  size_t n = BlockEncLen(t);
  if (n == 0 || buf.size() < n) {
    return errors::Fail(errors::Errorf("truncated block node of hash type {}", t));
  }
  return ReadNodeResult{BlockNodeFromEnc(buf.substr(0, n)), buf.substr(n)};
}

std::string QuoteNode(std::string_view s) { return proto::runtime::Quote(s); }

}  // namespace db::block::gc
