// Block references: the address of one stored block, the digest of its stored bytes.
//
//   auto ref = db::block::BuildBlockRef(data, nullptr);   // SHA-256 unless the options say
//   std::string key = db::block::MarshalKey(&*ref);        // the map key of stores and caches
//   std::string text = db::block::MarshalString(&*ref);    // base58 of the key
//
// Operations take a pointer: a null reference is an absent one.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "db/block/block.pb.h"

namespace db::block {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using net::hash::HashType;

// A shared, unchanging reference, as nodes and caches hold them.
using RefPtr = std::shared_ptr<const BlockRef>;

// The reference of data under the options' hash type: the forced reference's type when set,
// else hash_type, else SHA-256. The forced digest is not compared here.
Result<BlockRef> BuildBlockRef(std::string_view data, const PutOpts* opts);
// The longest text form read: a reference is a hash of a few dozen bytes, and base58 decoding
// takes time quadratic in the length, so a longer text is refused before it is decoded.
inline constexpr size_t kMaxBlockRefText = 512;
extern const Error ErrBlockRefTextTooLong;  // "block reference text is too long"

// Parses the text form and validates the result (empty references refused). The empty text
// gives no reference and no error.
Result<std::optional<BlockRef>> UnmarshalBlockRefB58(std::string_view text);
// Decodes the text form into ref without validating it; a text longer than kMaxBlockRefText
// fails with ErrBlockRefTextTooLong.
Error ParseFromB58(BlockRef* ref, std::string_view text);

// The binary form: the key under which stores and buffers keep the block.
std::string MarshalKey(const BlockRef* ref);
// Base58 of the key; empty for an absent reference.
std::string MarshalString(const BlockRef* ref);
// The text form, or "<nil>" when that is empty.
std::string MarshalLog(const BlockRef* ref);

// Absent, without hash, with an empty digest or with hash type 0.
bool GetEmpty(const BlockRef* ref);
Error Validate(const BlockRef* ref, bool allow_empty);
// Checks data against the reference. With describe a mismatch names both references.
Error VerifyData(const BlockRef* ref, std::string_view data, bool describe);

// Equal messages, unknown bytes included; both absent is equal.
bool EqualsRef(const BlockRef* a, const BlockRef* b);
// By hash type, then digest; empty references sort last.
bool LessThan(const BlockRef* a, const BlockRef* b);
// Hash type and a copy of the digest, without unknown bytes.
BlockRef CloneRef(const BlockRef& ref);
RefPtr Clone(const BlockRef* ref);
std::vector<proto::runtime::Owned<BlockRef>> CloneBlockRefs(std::span<const BlockRef* const> refs);

// Sets ref to a copy of from's hash (no hash when from has none). What a block holding one
// reference does with field 1.
void ApplyRef(BlockRef* ref, const BlockRef* from);

}  // namespace db::block
