// Keys as PEM text (RFC 7468): how keys are kept in files, key-value stores and volume
// information. A private key is an encoded PrivateKey record inside "LIBP2P PRIVATE KEY", a
// public key an encoded PublicKey record inside "LIBP2P PUBLIC KEY".
#pragma once

#include <string>
#include <string_view>

#include "net/crypto/crypto.h"

namespace net::keypem {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kPrivKeyPemType = "LIBP2P PRIVATE KEY";
inline constexpr std::string_view kPubKeyPemType = "LIBP2P PUBLIC KEY";

// "keypem: unexpected pem type", wrapped with the block type found.
extern const Error ErrUnexpectedPemType;

// One PEM block of the record, base64 in lines of 64 characters. The text holds the secret: the
// caller wipes it when done.
Result<std::string> MarshalPrivKeyPem(const crypto::PrivKey& key);
Result<std::string> MarshalPubKeyPem(const crypto::PubKey& key);

struct ParsedKeys {
  crypto::PrivKeyPtr priv;  // null unless the block held a private key
  crypto::PubKeyPtr pub;    // the public key, or the private key's public half
};

// Reads the first PEM block in data (text before it is skipped, text after it ignored). No
// block gives no keys and no error; a block of another type gives "<type>: keypem: unexpected
// pem type"; decoding errors come back unchanged.
Result<ParsedKeys> ParseKeyPem(std::string_view data);
// The same, accepting only a private key block. No block gives a null key and no error.
Result<crypto::PrivKeyPtr> ParsePrivKeyPem(std::string_view data);
// The public key ParseKeyPem finds; no block gives a null key and no error.
Result<crypto::PubKeyPtr> ParsePubKeyPem(std::string_view data);

}  // namespace net::keypem
