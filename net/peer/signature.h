// Signatures bound to a purpose, and signed messages.
//
// Data is never signed as it is: its digest under a chosen hash type is joined with a context
// string that the caller fixes for the purpose, and the hash type's number, and that is signed.
// The same context must be given to verify, so a signature made for one purpose never verifies
// for another. A signed message carries its sender's peer id, from which the receiver recovers
// the public key.
//
//   auto msg = net::peer::NewSignedMsg("myapp/release 1", priv, HashType_SHA256, body);
//   auto [pub, id, err] = net::peer::ExtractAndVerify(&*msg, "myapp/release 1");
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "net/crypto/crypto.h"
#include "net/hash/hash.h"
#include "net/peer/id.h"
#include "net/peer/signature.pb.h"

namespace net::peer {

// Joins the context, the hash type's decimal number and the digest in the signing input. Stored
// signatures depend on it: it never changes.
inline constexpr std::string_view kSignatureSeparator = "\n/skysig/\n";
static_assert(kSignatureSeparator.size() == 10);

// "message signature invalid"
extern const Error ErrSignatureInvalid;
// "message body cannot be empty"
extern const Error ErrBodyEmpty;
// "hash type missing", "signature empty": what VerifyWithPublic refuses before any work.
extern const Error ErrHashTypeMissing;
extern const Error ErrSignatureEmpty;

// What the key signs: context, separator, decimal hash type, separator, digest.
std::string BuildSigningInput(std::string_view context, hash::HashType ht, std::string_view digest);

// Hashes data with ht and signs it under context. include_pub_key puts the signer's encoded
// public key into the signature.
Result<Signature> NewSignature(std::string_view context, const crypto::PrivKey& priv,
                               hash::HashType ht, std::string_view data, bool include_pub_key);
// The same over an already computed digest.
Result<Signature> NewSignatureWithHashedData(std::string_view context, const crypto::PrivKey& priv,
                                             hash::HashType ht, std::string_view digest,
                                             bool include_pub_key);

// The structural check a receiver runs before verifying: a valid hash type, a signature
// (ErrSignatureInvalid), and a pub_key that decodes if present ("pub_key: <cause>").
Error Validate(const Signature* sig);
// Recomputes the signing input from data and gives the key's verdict.
Result<bool> VerifyWithPublic(const Signature* sig, std::string_view context,
                              const crypto::PubKey& pub, std::string_view data);
// The key in pub_key; an empty pub_key gives a null key and no error.
Result<crypto::PubKeyPtr> ParsePubKey(const Signature* sig);

// A message from the key's peer carrying data, signed under context.
Result<SignedMsg> NewSignedMsg(std::string_view context, const crypto::PrivKey& priv,
                               hash::HashType ht, std::string_view data);
// Signs the message's data (without the public key), replacing any earlier signature.
Error Sign(SignedMsg* msg, std::string_view context, const crypto::PrivKey& priv,
           hash::HashType ht);
// Verifies the message's data under context and pub: ErrSignatureInvalid on a false verdict.
Error Verify(const SignedMsg* msg, std::string_view context, const crypto::PubKey& pub);
// The sender's id, decoded from from_peer_id.
Result<ID> ParseFromPeerID(const SignedMsg* msg);
// The sender's key and id, from from_peer_id alone.
std::tuple<crypto::PubKeyPtr, ID, Error> ExtractPubKey(const SignedMsg* msg);
// The receiver's whole check: a body, a sender, a well-formed signature, the sender's key from
// the peer id, and the signature under context. The signature's own pub_key is never used.
std::tuple<crypto::PubKeyPtr, ID, Error> ExtractAndVerify(const SignedMsg* msg,
                                                          std::string_view context);
// 64 hexadecimal characters: BLAKE3 of sig_data followed by from_peer_id's text. Recognises the
// same message seen twice.
std::string ComputeMessageID(const SignedMsg* msg);

}  // namespace net::peer
