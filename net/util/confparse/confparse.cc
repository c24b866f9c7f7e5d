#include "net/util/confparse/confparse.h"

#include <re2/re2.h>

#include <limits>
#include <set>

#include "net/keypem/keypem.h"
#include "util/base58/base58.h"
#include "util/scrub/scrub.h"

namespace net::util::confparse {

namespace errors = base::errors;

const Error ErrNoPeer = errors::New("one of priv_key, pub_key, peer_id must be set");
const Error ErrPublicKeyB58 = errors::New("public key must be valid b58");
const Error ErrPrivateKeyB58 = errors::New("private key must be valid b58");
const Error ErrNoPemData = errors::New("no pem data found");
const Error ErrEmptyURL = errors::New("empty url");

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kPemStart = "-----BEGIN";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool LooksLikePem(std::string_view s) { return s.substr(0, kPemStart.size()) == kPemStart; }

void Wipe(std::string& s) { ::util::scrub::Scrub(std::span<char>(s)); }

}  // namespace

Result<crypto::PubKeyPtr> ParsePublicKey(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return crypto::PubKeyPtr();
  if (LooksLikePem(text)) return ParsePublicKeyPEM(text);
  auto bytes = ::util::base58::Decode(text);
  if (!bytes) return errors::Fail(ErrPublicKeyB58);
  return crypto::UnmarshalPublicKey(*bytes);
}

Result<crypto::PrivKeyPtr> ParsePrivateKey(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return crypto::PrivKeyPtr();
  if (LooksLikePem(text)) return ParsePrivateKeyPEM(text);
  auto bytes = ::util::base58::Decode(text);
  if (!bytes) return errors::Fail(ErrPrivateKeyB58);
  auto key = crypto::UnmarshalPrivateKey(*bytes);
  Wipe(*bytes);
  return key;
}

Result<crypto::PubKeyPtr> ParsePublicKeyPEM(std::string_view data) {
  if (data.empty()) return crypto::PubKeyPtr();
  auto key = keypem::ParsePubKeyPem(data);
  if (key && *key == nullptr) return errors::Fail(ErrNoPemData);
  return key;
}

Result<crypto::PrivKeyPtr> ParsePrivateKeyPEM(std::string_view data) {
  if (data.empty()) return crypto::PrivKeyPtr();
  auto key = keypem::ParsePrivKeyPem(data);
  if (key && *key == nullptr) return errors::Fail(ErrNoPemData);
  return key;
}

Result<std::string> MarshalPublicKey(const crypto::PubKey* key) {
  if (key == nullptr) return std::string();
  auto rec = crypto::MarshalPublicKey(*key);
  if (!rec) return errors::Fail(rec.error());
  return ::util::base58::Encode(*rec);
}

Result<std::string> MarshalPrivateKey(const crypto::PrivKey* key) {
  if (key == nullptr) return std::string();
  auto rec = crypto::MarshalPrivateKey(*key);
  if (!rec) return errors::Fail(rec.error());
  std::string text = ::util::base58::Encode(*rec);
  Wipe(*rec);
  return text;
}

Result<peer::ID> ParsePeerID(std::string_view text) {
  if (text.empty()) return peer::ID();
  return peer::IDB58Decode(text);
}

Result<peer::PeerPtr> ParsePeer(std::string_view priv_key, std::string_view pub_key,
                                std::string_view peer_id) {
  auto priv = ParsePrivateKey(priv_key);
  if (!priv) return errors::Fail(priv.error());
  if (*priv) return peer::NewPeer(*priv);
  auto pub = ParsePublicKey(pub_key);
  if (!pub) return errors::Fail(pub.error());
  if (*pub) return peer::NewPeerWithPubKey(*pub);
  auto id = ParsePeerID(peer_id);
  if (!id) return errors::Fail(id.error());
  if (!id->empty()) return peer::NewPeerWithID(*id);
  return errors::Fail(ErrNoPeer);
}

Result<std::vector<peer::ID>> ParsePeerIDs(const std::vector<std::string>& ids, bool allow_empty) {
  std::vector<peer::ID> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty()) {
      if (allow_empty) continue;
      return errors::Fail(errors::Wrapf(peer::ErrEmptyPeerID, "peer_ids[{}]", i));
    }
    auto id = peer::IDB58Decode(ids[i]);
    if (!id) return errors::Fail(errors::Wrapf(id.error(), "peer_ids[{}]", i));
    out.push_back(std::move(*id));
  }
  return out;
}

Result<std::vector<peer::ID>> ParsePeerIDsUnique(const std::vector<std::string>& ids,
                                                 bool allow_empty) {
  std::vector<peer::ID> out;
  std::set<peer::ID> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string_view text = Trim(ids[i]);
    if (text.empty()) {
      if (allow_empty) continue;
      return errors::Fail(errors::Wrapf(peer::ErrEmptyPeerID, "peer_ids[{}]", i));
    }
    auto id = peer::IDB58Decode(text);
    if (!id) return errors::Fail(id.error());
    if (seen.insert(*id).second) out.push_back(std::move(*id));
  }
  return out;
}

Result<protocol::ProtocolID> ParseProtocolID(std::string_view text, bool allow_empty) {
  protocol::ProtocolID id{std::string(text)};
  if (text.empty() && allow_empty) return id;
  if (Error err = id.Validate()) return errors::Fail(err);
  return id;
}

Result<std::vector<protocol::ProtocolID>> ParseProtocolIDs(const std::vector<std::string>& ids,
                                                           bool allow_empty) {
  std::vector<protocol::ProtocolID> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto id = ParseProtocolID(ids[i], allow_empty);
    if (!id) return errors::Fail(errors::Wrapf(id.error(), "protocol_ids[{}]", i));
    out.push_back(std::move(*id));
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>> ParseRegexp(std::string_view text) {
  if (text.empty()) return std::shared_ptr<const re2::RE2>();
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), opts);
  if (!re->ok()) return errors::Fail(errors::New(re->error()));
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

Result<std::optional<platform::http::Url>> ParseURL(std::string_view text) {
  if (text.empty()) return std::optional<platform::http::Url>();
  auto url = platform::http::ParseUrl(text);
  if (!url) return errors::Fail(url.error());
  return std::optional<platform::http::Url>(std::move(*url));
}

Result<std::vector<platform::http::Url>> ParseURLs(const std::vector<std::string>& urls,
                                                   bool allow_empty) {
  std::vector<platform::http::Url> out;
  out.reserve(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    if (urls[i].empty()) {
      if (allow_empty) continue;
      return errors::Fail(errors::Wrapf(ErrEmptyURL, "urls[{}]", i));
    }
    auto url = platform::http::ParseUrl(urls[i]);
    if (!url) return errors::Fail(errors::Wrapf(url.error(), "urls[{}]", i));
    out.push_back(std::move(*url));
  }
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  if (text.empty()) return nanoseconds(0);
  const std::string_view orig = text;
  auto invalid = [&] {
    return errors::Fail(errors::Errorf("time: invalid duration \"{}\"", orig));
  };
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return nanoseconds(0);
  if (text.empty()) return invalid();
  constexpr uint64_t kMax = uint64_t{1} << 63;  // the magnitude of the most negative duration
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!text.empty()) {
    if (!is_digit(text[0]) && text[0] != '.') return invalid();
    // The whole part, then an optional fraction.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    bool have_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool have_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      for (; i < text.size() && is_digit(text[i]); ++i) {
        have_frac = true;
        if (frac > (kMax - 9) / 10) continue;  // digits past what matters
        frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
        scale *= 10;
      }
    }
    if (!have_whole && !have_frac) return invalid();
    if (overflow) return invalid();
    size_t u = i;
    while (u < text.size() && text[u] != '.' && !is_digit(text[u])) ++u;
    std::string_view unit = text.substr(i, u - i);
    if (unit.empty()) {
      return errors::Fail(errors::Errorf("time: missing unit in duration \"{}\"", orig));
    }
    uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      per = 1000;
    } else if (unit == "ms") {
      per = 1000'000;
    } else if (unit == "s") {
      per = 1000'000'000;
    } else if (unit == "m") {
      per = 60'000'000'000;
    } else if (unit == "h") {
      per = 3600'000'000'000;
    } else {
      return errors::Fail(
          errors::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));
    }
    if (whole > kMax / per) return invalid();
    uint64_t v = whole * per;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMax) return invalid();
    }
    if (total > kMax - v) return invalid();
    total += v;
    text.remove_prefix(u);
  }
  if (negative) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return nanoseconds(static_cast<int64_t>(total));
}

}  // namespace net::util::confparse
