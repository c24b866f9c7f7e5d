// Envelopes: a payload sealed for several keypairs under a threshold rule.
//
// A random secret scalar is split into Shamir shares over the Ristretto255 scalar field; the
// shares are handed out in grants, each sealed to one or more recipients' public keys; the
// payload is sealed once under a key derived from the secret. Whoever holds private keys opens
// the grants it can, pools the distinct shares, and recovers the secret, and so the payload,
// once it has more shares than the threshold.
//
//   EnvelopeConfig conf;                    // threshold 0, one grant per key: any one opens it
//   for (uint32_t i = 0; i < keys.size(); ++i) conf.grant_configs.push_back(Grant(1, {i}));
//   auto env = BuildEnvelope(crypto::SystemRandom(), "myapp/recovery v1", payload, &conf, keys);
//   auto out = UnlockEnvelope("myapp/recovery v1", *env, {my_priv});
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn/conn.h"
#include "base/errors/errors.h"
#include "net/crypto/crypto.h"
#include "net/envelope/envelope.pb.h"

namespace net::envelope {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The key-derivation context of an envelope's content key is
//   kKeyContextPrefix kContentKeyLabel <id framed> " " <context framed>
// and the context a grant is sealed under
//   kKeyContextPrefix kGrantLabel <id framed> " " <context framed> " " <grant index>
// where framing a string is its decimal length, ":" and its bytes. Stored envelopes depend on
// these strings: they never change.
inline constexpr std::string_view kKeyContextPrefix =
    "skyrail envelope 2026-12 key derivation for envelope ";
inline constexpr std::string_view kContentKeyLabel = "content key v1 ";
inline constexpr std::string_view kGrantLabel = "grant v1: ";
static_assert(kKeyContextPrefix.size() == 53);
static_assert(kContentKeyLabel.size() == 15);
static_assert(kGrantLabel.size() == 10);

// The largest threshold built or unlocked. Recovering the secret costs the square of the
// threshold, so an envelope from outside cannot ask for an unbounded amount of work.
inline constexpr uint32_t kMaxThreshold = 1024;

extern const Error ErrEmptyPayload;       // "payload is empty"
extern const Error ErrNoKeypairs;         // "envelope has no keypairs"
extern const Error ErrNoGrants;           // "envelope has no grants"
extern const Error ErrKeypairIndexRange;  // "keypair index out of range"
extern const Error ErrInvalidThreshold;   // "invalid threshold configuration"
extern const Error ErrContextMismatch;    // "envelope context does not match expected context"
extern const Error ErrDecryptionFailed;   // "envelope decryption failed"
extern const Error ErrZeroShareID;        // "share id is zero"
extern const Error ErrBadRandom;          // "random source gave no usable secret"

// Builds an envelope of payload for the keys under context. The random source gives, in this
// order, the secret, the payload nonce and the polynomial's coefficients.
Result<Envelope> BuildEnvelope(base::conn::Reader& random, std::string_view context,
                               std::string_view payload, const EnvelopeConfig* conf,
                               const std::vector<crypto::PubKeyPtr>& keys);

struct Unlocked {
  std::string payload;  // empty unless result.success
  EnvelopeUnlockResult result;
};

// Opens what the keys can open. Too few shares is no error: the result says how many were
// pooled and how many are needed.
Result<Unlocked> UnlockEnvelope(std::string_view context, const Envelope& env,
                                const std::vector<crypto::PrivKeyPtr>& keys);

// The pieces above, for tests and for callers that need to reproduce them.
std::string BuildKeyDerivationContext(std::string_view envelope_id, std::string_view context);
std::string BuildGrantEncContext(std::string_view envelope_id, std::string_view context,
                                 uint32_t grant_index);
std::string HashContext(std::string_view context);
// Keypair position to the first key whose public half's PEM text is the keypair's pub_key.
std::map<size_t, crypto::PrivKeyPtr> MatchPrivKeys(const Envelope& env,
                                                   const std::vector<crypto::PrivKeyPtr>& keys);

}  // namespace net::envelope
