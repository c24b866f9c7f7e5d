// The hash record: a digest together with the algorithm that made it.
//
//   auto h = net::hash::Sum(net::hash::HashType_SHA256, data);   // Result<Hash>
//   std::string text = net::hash::MarshalString(&*h);             // base58 of the binary form
//   auto [digest, err] = net::hash::VerifyData(&*h, data);         // ErrHashMismatch on change
//
// Operations on a record take a pointer: a null record reads as type 0 with no digest.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "net/hash/hash.pb.h"
#include "net/hash/sha256/sha256.h"

namespace net::hash {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// A running hash of one of the hash types.
using Hasher = sha256::Hasher;

// "unsupported hash type": what every UnsupportedHashTypeError unwraps to.
extern const Error ErrUnsupportedHashType;
// "hash mismatch": data whose digest differs from the record's.
extern const Error ErrHashMismatch;

// A hash type that cannot be computed or is not known. Its text is "hash type unknown: " and the
// type's text form (its name, or its decimal number); it unwraps to ErrUnsupportedHashType.
class UnsupportedHashTypeError final : public base::errors::ErrorValue {
 public:
  explicit UnsupportedHashTypeError(HashType t);
  std::string Message() const override { return message_; }
  std::span<const Error> Unwrap() const override;
  HashType hash_type() const { return hash_type_; }

 private:
  HashType hash_type_;
  std::string message_;
};

Error NewUnsupportedHashTypeError(HashType t);

// Values 0 to 3 are valid (0 included); any other gives an UnsupportedHashTypeError.
Error Validate(HashType t);
// The digest length of the type: 32, 20 or 32 for SHA-256, SHA-1 and BLAKE3; 0 otherwise.
size_t GetHashLen(HashType t);
// A streaming hasher of the type; UnsupportedHashTypeError for 0 and for unknown values.
Result<std::unique_ptr<Hasher>> BuildHasher(HashType t);
// The digest of data under the type (the type's own Sum), or BuildHasher's error.
Result<std::string> SumDigest(HashType t, std::string_view data);

// A record of the type holding the digest.
Hash NewHash(HashType t, std::string digest);
// A record of the type whose digest is computed over data.
Result<Hash> Sum(HashType t, std::string_view data);

// The type must be valid and the digest exactly as long as the type's digests.
Error Validate(const Hash* h);
// Computes the digest of data under the record's type. Gives it with no error when it equals
// the record's digest, with ErrHashMismatch when not, and no digest with the type's error.
std::pair<std::string, Error> VerifyData(const Hash* h, std::string_view data);
// True when both are null, or both are present with equal types and digests (unknown fields
// do not count).
bool CompareHash(const Hash* a, const Hash* b);
// A copy of type and digest, without unknown fields; null gives null.
std::unique_ptr<Hash> Clone(const Hash* h);
inline bool IsNil(const Hash* h) { return h == nullptr; }
// True when the type is 0 or the digest is empty (a null record is empty).
bool IsEmpty(const Hash* h);
// Base58 of the binary form; empty for a null record.
std::string MarshalString(const Hash* h);
// The binary form; empty for a null record.
std::string MarshalDigest(const Hash* h);
// Decodes base58 text, then the binary form, into h. Errors of both come back unchanged.
Error ParseFromB58(Hash* h, std::string_view text);

}  // namespace net::hash
