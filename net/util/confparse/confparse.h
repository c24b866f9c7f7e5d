// Parsers for the string fields of configuration records: keys, peer ids, protocol ids,
// patterns, URLs and durations. An empty string means not set: a parser gives no value and no
// error, and the caller applies its default. List parsers name a failing entry by its index
// ("peer_ids[2]: peer id cannot be empty").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "net/crypto/crypto.h"
#include "net/peer/id.h"
#include "net/peer/peer.h"
#include "net/protocol/protocol.h"
#include "platform/http/http.h"

namespace re2 {
class RE2;
}

namespace net::util::confparse {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

extern const Error ErrNoPeer;         // "one of priv_key, pub_key, peer_id must be set"
extern const Error ErrPublicKeyB58;   // "public key must be valid b58"
extern const Error ErrPrivateKeyB58;  // "private key must be valid b58"
extern const Error ErrNoPemData;      // "no pem data found"
extern const Error ErrEmptyURL;       // "empty url"

// Key text, trimmed: PEM when it begins with "-----BEGIN", else base58 of the encoded record.
// Blank text gives a null key.
Result<crypto::PubKeyPtr> ParsePublicKey(std::string_view text);
Result<crypto::PrivKeyPtr> ParsePrivateKey(std::string_view text);
// PEM text; empty gives a null key, text without a block ErrNoPemData. A private key block gives
// its public half.
Result<crypto::PubKeyPtr> ParsePublicKeyPEM(std::string_view data);
Result<crypto::PrivKeyPtr> ParsePrivateKeyPEM(std::string_view data);
// Base58 of the encoded key record; the empty string for no key. The private key's text is a
// secret: the caller wipes it.
Result<std::string> MarshalPublicKey(const crypto::PubKey* key);
Result<std::string> MarshalPrivateKey(const crypto::PrivKey* key);

// Base58 peer id text, not trimmed; empty gives the empty id.
Result<peer::ID> ParsePeerID(std::string_view text);
// The first of the three fields that is set gives the peer: a local peer from the private key,
// a remote one from the public key or from the key the peer id embeds.
Result<peer::PeerPtr> ParsePeer(std::string_view priv_key, std::string_view pub_key,
                                std::string_view peer_id);
// Every entry decoded as it stands, in order; empty entries are skipped when allowed.
Result<std::vector<peer::ID>> ParsePeerIDs(const std::vector<std::string>& ids, bool allow_empty);
// Trimmed entries, each id once, in order of first appearance. Decoding errors carry no index.
Result<std::vector<peer::ID>> ParsePeerIDsUnique(const std::vector<std::string>& ids,
                                                 bool allow_empty);

// With allow_empty the empty text gives the empty id; otherwise the id must be valid.
Result<protocol::ProtocolID> ParseProtocolID(std::string_view text, bool allow_empty);
// Every entry in place (an allowed empty entry gives the empty id).
Result<std::vector<protocol::ProtocolID>> ParseProtocolIDs(const std::vector<std::string>& ids,
                                                           bool allow_empty);

// An RE2 pattern (leftmost-first matching); empty gives a null pattern. A compile error's text
// is RE2's own.
Result<std::shared_ptr<const re2::RE2>> ParseRegexp(std::string_view text);

// A URL or relative reference; empty gives no URL.
Result<std::optional<platform::http::Url>> ParseURL(std::string_view text);
// Every entry parsed in order; empty entries are skipped when allowed, else "urls[%d]: empty url".
Result<std::vector<platform::http::Url>> ParseURLs(const std::vector<std::string>& urls,
                                                   bool allow_empty);

// Decimal numbers with units ("ns", "us", "µs", "ms", "s", "m", "h"), optionally signed, one
// after another ("1h30m", "1.5s", "-2ms"); "0" alone needs no unit. Empty gives zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace net::util::confparse
