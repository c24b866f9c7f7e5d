// Node names of the reference graph and the key space of the graph's store.
//
// Every node has a byte-string name: a stored block is "block:" followed by its hash-type byte
// and raw digest; "gcroot" is the root node, "unreferenced" the queue of sweep candidates,
// "object:<id>" an object root, and any other text is opaque. Records of the graph live under
// keys made of a one-byte record kind followed by encoded nodes: a valid block node encodes as
// its hash-type byte and digest, any other node as 0x00, a varint length and the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "db/block/blockref.h"

namespace db::block::gc {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kGCRoot = "gcroot";
inline constexpr std::string_view kUnreferenced = "unreferenced";
inline constexpr std::string_view kBlockPrefix = "block:";
inline constexpr std::string_view kObjectPrefix = "object:";

// Record kinds of the graph's store.
inline constexpr char kKindAdopt = 'a';
inline constexpr char kKindChildren = 'c';
inline constexpr char kKindForward = 'f';
inline constexpr char kKindYoungHead = 'g';
inline constexpr char kKindHold = 'h';
inline constexpr char kKindIncoming = 'i';
inline constexpr char kKindRelease = 'l';
inline constexpr char kKindYoungReady = 'm';
inline constexpr char kKindPass = 'p';
inline constexpr char kKindRoot = 'r';
inline constexpr char kKindSighted = 's';
inline constexpr char kKindSharing = 'w';
inline constexpr char kKindYoung = 'y';

// The length of a raw block encoding (type byte and digest) that starts with type byte t: 33 for
// SHA-256 and BLAKE3, 21 for SHA-1, 0 for anything that is not a block.
constexpr size_t BlockEncLen(uint8_t t) { return t == 1 || t == 3 ? 33 : t == 2 ? 21 : 0; }

// The binary name of a reference; empty for an unusable one. The digest length is not checked.
std::string BlockIRI(const BlockRef* ref);
// Whether node is a valid block node.
bool IsBlockNode(std::string_view node);
// The reference named by a valid block node.
std::optional<BlockRef> ParseBlockIRI(std::string_view node);
// "block:" + enc.
std::string BlockNodeFromEnc(std::string_view enc);
// The display form of a block node ("block:" + base58 reference); other nodes unchanged.
std::string FormatIRI(std::string_view node);
std::vector<std::string> FormatIRIs(std::span<const std::string> nodes);
// The binary name of a block named in the older text form; anything else unchanged.
std::string LegacyBlockIRI(std::string_view node);
// "gcroot" and "unreferenced" exactly.
bool IsPermanentRoot(std::string_view node);
// The text before the first ':' of the name, or the whole name.
std::string_view OwnerKind(std::string_view node);

// Appends one encoded node.
void AppendNode(std::string& buf, std::string_view node);
// The key of a record: kind, then each node encoded.
std::string GraphKey(char kind, std::initializer_list<std::string_view> nodes);
// The key that records an edge: the subject's children record for a child edge, the object's for
// an edge from "unreferenced" to a block, else the forward record.
std::string EdgeKey(std::string_view subject, std::string_view object);
// The node that follows a known prefix in a key written by this layer.
std::string LastNode(std::string_view prefix, std::string_view key);

struct ReadNodeResult {
  std::string node;
  std::string_view rest;
};
// Decodes the first node of buf.
Result<ReadNodeResult> ReadNode(std::string_view buf);

// Unsigned base-128 varints of at most ten bytes.
void AppendUvarint(std::string& buf, uint64_t v);
// Decodes a varint at the start of buf; gives the bytes used, 0 when it is missing, runs past the
// buffer, is longer than ten bytes or overflows.
size_t ReadUvarint(std::string_view buf, uint64_t* out);
void AppendBE64(std::string& buf, uint64_t v);
uint64_t ReadBE64(std::string_view b);  // b holds at least 8 bytes

// Go-style quoting for error texts.
std::string QuoteNode(std::string_view s);

}  // namespace db::block::gc
