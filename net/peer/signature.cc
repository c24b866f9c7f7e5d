#include "net/peer/signature.h"

#include <fmt/format.h>

#include "util/scrub/scrub.h"

namespace net::peer {

namespace errors = base::errors;

const Error ErrSignatureInvalid = errors::New("message signature invalid");
const Error ErrBodyEmpty = errors::New("message body cannot be empty");
const Error ErrHashTypeMissing = errors::New("hash type missing");
const Error ErrSignatureEmpty = errors::New("signature empty");

namespace {

void Wipe(std::string& s) { ::util::scrub::Scrub(std::span<char>(s.data(), s.size())); }

}  // namespace

std::string BuildSigningInput(std::string_view context, hash::HashType ht,
                              std::string_view digest) {
  char number[16];
  auto end = fmt::format_to(number, "{}", static_cast<uint32_t>(ht));
  std::string_view type(number, static_cast<size_t>(end - number));
  std::string out;
  out.reserve(context.size() + 2 * kSignatureSeparator.size() + type.size() + digest.size());
  out.append(context).append(kSignatureSeparator).append(type).append(kSignatureSeparator);
  out.append(digest);
  return out;
}

Result<Signature> NewSignature(std::string_view context, const crypto::PrivKey& priv,
                               hash::HashType ht, std::string_view data, bool include_pub_key) {
  auto digest = hash::SumDigest(ht, data);
  if (!digest) return errors::Fail(digest.error());
  return NewSignatureWithHashedData(context, priv, ht, *digest, include_pub_key);
}

Result<Signature> NewSignatureWithHashedData(std::string_view context, const crypto::PrivKey& priv,
                                             hash::HashType ht, std::string_view digest,
                                             bool include_pub_key) {
  if (Error err = hash::Validate(ht)) return errors::Fail(err);
  std::string input = BuildSigningInput(context, ht, digest);
  auto sig = priv.Sign(input);
  Wipe(input);
  if (!sig) return errors::Fail(sig.error());
  Signature out;
  out.hash_type = ht;
  out.sig_data = std::move(*sig);
  if (include_pub_key) {
    auto pub = crypto::MarshalPublicKey(*priv.GetPublic());
    if (!pub) return errors::Fail(pub.error());
    out.pub_key = std::move(*pub);
  }
  return out;
}

Error Validate(const Signature* sig) {
  const Signature& s = proto::runtime::OrDefault(sig);
  if (Error err = hash::Validate(s.hash_type)) return err;
  if (s.sig_data.empty()) return ErrSignatureInvalid;
  if (!s.pub_key.empty()) {
    auto pub = ParsePubKey(&s);
    if (!pub) return errors::Wrap(pub.error(), "pub_key");
  }
  return nullptr;
}

Result<bool> VerifyWithPublic(const Signature* sig, std::string_view context,
                              const crypto::PubKey& pub, std::string_view data) {
  const Signature& s = proto::runtime::OrDefault(sig);
  if (s.hash_type == hash::HashType_UNKNOWN) return errors::Fail(ErrHashTypeMissing);
  if (s.sig_data.empty()) return errors::Fail(ErrSignatureEmpty);
  if (Error err = hash::Validate(s.hash_type)) return errors::Fail(err);
  auto digest = hash::SumDigest(s.hash_type, data);
  if (!digest) return errors::Fail(digest.error());
  std::string input = BuildSigningInput(context, s.hash_type, *digest);
  auto verdict = pub.Verify(input, s.sig_data);
  Wipe(*digest);
  Wipe(input);
  return verdict;
}

Result<crypto::PubKeyPtr> ParsePubKey(const Signature* sig) {
  const Signature& s = proto::runtime::OrDefault(sig);
  if (s.pub_key.empty()) return crypto::PubKeyPtr();
  return crypto::UnmarshalPublicKey(s.pub_key);
}

Result<SignedMsg> NewSignedMsg(std::string_view context, const crypto::PrivKey& priv,
                               hash::HashType ht, std::string_view data) {
  auto id = IDFromPrivateKey(priv);
  if (!id) return errors::Fail(id.error());
  SignedMsg msg;
  msg.from_peer_id = id->String();
  msg.data = std::string(data);
  if (Error err = Sign(&msg, context, priv, ht)) return errors::Fail(err);
  return msg;
}

Error Sign(SignedMsg* msg, std::string_view context, const crypto::PrivKey& priv,
           hash::HashType ht) {
  if (msg->data.empty()) return ErrBodyEmpty;
  auto sig = NewSignature(context, priv, ht, msg->data, false);
  if (!sig) return sig.error();
  msg->signature = std::move(*sig);
  return nullptr;
}

Error Verify(const SignedMsg* msg, std::string_view context, const crypto::PubKey& pub) {
  const SignedMsg& m = proto::runtime::OrDefault(msg);
  auto verdict = VerifyWithPublic(m.signature.get(), context, pub, m.data);
  if (!verdict) return verdict.error();
  return *verdict ? Error() : ErrSignatureInvalid;
}

Result<ID> ParseFromPeerID(const SignedMsg* msg) {
  return IDB58Decode(proto::runtime::OrDefault(msg).from_peer_id);
}

std::tuple<crypto::PubKeyPtr, ID, Error> ExtractPubKey(const SignedMsg* msg) {
  auto id = ParseFromPeerID(msg);
  if (!id) return {nullptr, ID(), id.error()};
  if (id->empty()) return {nullptr, ID(), errors::Wrap(ErrEmptyPeerID, "message peer id")};
  auto pub = id->ExtractPublicKey();
  if (!pub) return {nullptr, std::move(*id), pub.error()};
  return {std::move(*pub), std::move(*id), nullptr};
}

std::tuple<crypto::PubKeyPtr, ID, Error> ExtractAndVerify(const SignedMsg* msg,
                                                          std::string_view context) {
  const SignedMsg& m = proto::runtime::OrDefault(msg);
  if (m.data.empty()) return {nullptr, ID(), ErrBodyEmpty};
  if (m.from_peer_id.empty()) return {nullptr, ID(), ErrEmptyPeerID};
  if (Error err = Validate(m.signature.get())) {
    return {nullptr, ID(), errors::Wrap(err, "message signature")};
  }
  auto [pub, id, err] = ExtractPubKey(&m);
  if (err) return {nullptr, std::move(id), err};
  if (Error verr = Verify(&m, context, *pub)) return {std::move(pub), std::move(id), verr};
  return {std::move(pub), std::move(id), nullptr};
}

std::string ComputeMessageID(const SignedMsg* msg) {
  const SignedMsg& m = proto::runtime::OrDefault(msg);
  auto hasher = hash::BuildHasher(hash::HashType_BLAKE3);
  (*hasher)->Write(m.GetSignature().sig_data);
  (*hasher)->Write(m.from_peer_id);
  std::string digest;
  (*hasher)->Sum(digest);
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char c : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
  return hex;
}

}  // namespace net::peer
