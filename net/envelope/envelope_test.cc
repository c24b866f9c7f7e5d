#include "net/envelope/envelope.h"

#include <gtest/gtest.h>

#include "net/keypem/keypem.h"
#include "net/peer/seal.h"
#include "net/testing/hex.h"
#include "net/testing/keys.h"

namespace net::envelope {
namespace {

using net::testing::Hex;

// Bytes 0, 1, 2, ... : a random source that gives the same envelope every time.
class CountingRandom final : public base::conn::Reader {
 public:
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    for (auto& b : buf) b = next_++;
    return {buf.size(), nullptr};
  }

 private:
  uint8_t next_ = 0;
};

std::vector<crypto::KeyPair> Keys(int n) {
  std::vector<crypto::KeyPair> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(net::testing::NumberedKey(static_cast<uint8_t>(i + 1)));
  }
  return out;
}

std::vector<crypto::PubKeyPtr> Pubs(const std::vector<crypto::KeyPair>& keys) {
  std::vector<crypto::PubKeyPtr> out;
  for (const auto& k : keys) out.push_back(k.pub);
  return out;
}

EnvelopeGrantConfig Grant(uint32_t share_count, std::vector<uint32_t> indexes) {
  EnvelopeGrantConfig g;
  g.share_count = share_count;
  g.keypair_indexes = std::move(indexes);
  return g;
}

EnvelopeConfig Config(uint32_t threshold, std::vector<EnvelopeGrantConfig> grants,
                      uint32_t total = 0) {
  EnvelopeConfig c;
  c.threshold = threshold;
  c.total_shares = total;
  for (auto& g : grants) c.grant_configs.emplace_back(std::move(g));
  return c;
}

Envelope Build(const EnvelopeConfig& conf, const std::vector<crypto::KeyPair>& keys,
               std::string_view context = "test/env") {
  auto env = BuildEnvelope(crypto::SystemRandom(), context, "the payload", &conf, Pubs(keys));
  EXPECT_TRUE(env) << env.error().Message();
  return env ? *env : Envelope();
}

Unlocked Unlock(const Envelope& env, std::vector<crypto::PrivKeyPtr> keys,
                std::string_view context = "test/env") {
  auto out = UnlockEnvelope(context, env, keys);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : Unlocked();
}

// The shares of grant i as its recipient sees them.
EnvelopeGrantInner OpenGrant(const Envelope& env, size_t i, const crypto::PrivKey& key,
                             size_t j = 0) {
  auto plain = peer::DecryptWithPrivKey(
      &key, BuildGrantEncContext(env.envelope_id, "test/env", static_cast<uint32_t>(i)),
      env.grants[i]->ciphertexts[j]);
  EnvelopeGrantInner inner;
  EXPECT_TRUE(plain);
  if (plain) {
    EXPECT_FALSE(inner.UnmarshalVT(*plain));
  }
  return inner;
}

TEST(Envelope, PinnedContextsAndBytes) {
  EXPECT_EQ(BuildKeyDerivationContext("id1", "ctx"),
            "skyrail envelope 2026-12 key derivation for envelope content key v1 3:id1 3:ctx");
  EXPECT_EQ(BuildGrantEncContext("id1", "ctx", 2),
            "skyrail envelope 2026-12 key derivation for envelope grant v1: 3:id1 3:ctx 2");
  auto keys = Keys(1);
  CountingRandom random;
  EnvelopeConfig conf = Config(0, {Grant(1, {0})});
  auto env = BuildEnvelope(random, "test/pinned", "pinned payload", &conf, Pubs(keys));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envelope_id, "e014d3b8ef81e3b0fa9a04ce657b6b52");
  EXPECT_EQ(Hex(env->ciphertext),
            "404142434445464748494a4b4c4d4e4f5051525354555657"
            "8771675df5f9a77bbd6ac65606a46e054ef0e155dc0cfcb124820d52255e");
  EXPECT_EQ(Hex(env->context_hash), Hex(HashContext("test/pinned")));
  EXPECT_EQ(Unlock(*env, {keys[0].priv}, "test/pinned").payload, "pinned payload");
}

TEST(Envelope, ThresholdZeroOpensForEachRecipientAlone) {
  auto keys = Keys(3);
  Envelope env = Build(Config(0, {Grant(1, {0}), Grant(1, {1}), Grant(1, {2})}), keys);
  ASSERT_EQ(env.keypairs.size(), 3u);
  std::string secret;
  for (size_t i = 0; i < keys.size(); ++i) {
    Unlocked u = Unlock(env, {keys[i].priv});
    EXPECT_TRUE(u.result.success);
    EXPECT_EQ(u.payload, "the payload");
    EXPECT_EQ(u.result.shares_available, 1u);
    EXPECT_EQ(u.result.shares_needed, 1u);
    EXPECT_EQ(u.result.unlocked_grant_indexes, std::vector<uint32_t>{static_cast<uint32_t>(i)});
    // With a polynomial of degree 0 every share's value is the secret itself.
    EnvelopeGrantInner inner = OpenGrant(env, i, *keys[i].priv);
    ASSERT_EQ(inner.shares.size(), 1u);
    EXPECT_EQ(Hex(inner.shares[0]->id), "0" + std::to_string(i + 1) + std::string(62, '0'));
    if (i == 0) secret = inner.shares[0]->value;
    EXPECT_EQ(inner.shares[0]->value, secret);
  }
  EXPECT_EQ(env.envelope_id.size(), 32u);
  EXPECT_EQ(env.envelope_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Envelope, ThresholdNeedsOneMoreShare) {
  auto keys = Keys(5);
  Envelope one = Build(Config(1, {Grant(1, {0}), Grant(1, {1})}), keys);
  Unlocked a = Unlock(one, {keys[0].priv});
  EXPECT_FALSE(a.result.success);
  EXPECT_TRUE(a.payload.empty());
  EXPECT_EQ(a.result.shares_available, 1u);
  EXPECT_EQ(a.result.shares_needed, 2u);
  EXPECT_EQ(a.result.unlocked_grant_indexes, std::vector<uint32_t>{0});
  EXPECT_EQ(Unlock(one, {keys[0].priv, keys[1].priv}).payload, "the payload");

  // Threshold 3 over five recipients: any four open it, three do not.
  Envelope three = Build(
      Config(3, {Grant(1, {0}), Grant(1, {1}), Grant(1, {2}), Grant(1, {3}), Grant(1, {4})}), keys);
  EXPECT_FALSE(Unlock(three, {keys[0].priv, keys[2].priv, keys[4].priv}).result.success);
  Unlocked four = Unlock(three, {keys[4].priv, keys[1].priv, keys[3].priv, keys[2].priv});
  EXPECT_TRUE(four.result.success);
  EXPECT_EQ(four.payload, "the payload");
  EXPECT_EQ(four.result.shares_needed, 4u);
  EXPECT_EQ(four.result.unlocked_grant_indexes, (std::vector<uint32_t>{1, 2, 3, 4}));

  // One grant holding two shares is enough on its own for threshold 1.
  Envelope two_shares = Build(Config(1, {Grant(2, {0})}), keys);
  EXPECT_TRUE(Unlock(two_shares, {keys[0].priv}).result.success);
}

TEST(Envelope, SharesGivenToNoOne) {
  auto keys = Keys(2);
  auto bad =
      BuildEnvelope(crypto::SystemRandom(), "c", "p",
                    &(const EnvelopeConfig&)Config(2, {Grant(1, {0}), Grant(1, {1})}), Pubs(keys));
  EXPECT_EQ(bad.error(), ErrInvalidThreshold);
  // The third share belongs to no grant: the envelope can never be opened.
  Envelope env = Build(Config(2, {Grant(1, {0}), Grant(1, {1})}, 3), keys);
  Unlocked u = Unlock(env, {keys[0].priv, keys[1].priv});
  EXPECT_FALSE(u.result.success);
  EXPECT_EQ(u.result.shares_available, 2u);
  EXPECT_EQ(u.result.shares_needed, 3u);
  // A smaller total runs the shares out: the later grant is sealed with none.
  Envelope short_total = Build(Config(0, {Grant(1, {0}), Grant(1, {1})}, 1), keys);
  EXPECT_EQ(OpenGrant(short_total, 1, *keys[1].priv).shares.size(), 0u);
  Unlocked second = Unlock(short_total, {keys[1].priv});
  EXPECT_FALSE(second.result.success);
  EXPECT_EQ(second.result.unlocked_grant_indexes, std::vector<uint32_t>{1});
}

TEST(Envelope, DuplicateSharesArePooledOnce) {
  auto keys = Keys(2);
  Envelope env = Build(Config(1, {Grant(1, {0}), Grant(1, {1})}), keys);
  // Grant 1 re-sealed to carry grant 0's share.
  EnvelopeGrantInner inner = OpenGrant(env, 0, *keys[0].priv);
  inner.shares.push_back(inner.shares[0]);
  auto resealed = peer::EncryptToPubKey(
      keys[1].pub.get(), BuildGrantEncContext(env.envelope_id, "test/env", 1), inner.MarshalVT());
  env.grants[1]->ciphertexts[0] = *resealed;
  Unlocked u = Unlock(env, {keys[0].priv, keys[1].priv});
  EXPECT_FALSE(u.result.success);
  EXPECT_EQ(u.result.shares_available, 1u);
  EXPECT_EQ(u.result.unlocked_grant_indexes, (std::vector<uint32_t>{0, 1}));
}

TEST(Envelope, GrantsOpenOnlyInTheirPlaceAndContext) {
  auto keys = Keys(3);
  Envelope env = Build(Config(0, {Grant(1, {0}), Grant(1, {1})}), keys);
  auto other = UnlockEnvelope("test/other", env, {keys[0].priv});
  EXPECT_EQ(other.error(), ErrContextMismatch);

  Envelope swapped = env;
  std::swap(swapped.grants[0], swapped.grants[1]);
  Unlocked u = Unlock(swapped, {keys[0].priv});
  EXPECT_FALSE(u.result.success);
  EXPECT_EQ(u.result.shares_available, 0u);

  Unlocked stranger = Unlock(env, {keys[2].priv});
  EXPECT_FALSE(stranger.result.success);
  EXPECT_EQ(stranger.result.shares_available, 0u);
  EXPECT_TRUE(stranger.result.unlocked_grant_indexes.empty());

  Envelope tampered = env;
  tampered.ciphertext[30] ^= 1;
  EXPECT_EQ(UnlockEnvelope("test/env", tampered, {keys[0].priv}).error(), ErrDecryptionFailed);
}

TEST(Envelope, IdsKeypairsAndErrors) {
  auto keys = Keys(2);
  EnvelopeConfig named = Config(0, {Grant(1, {0, 1})});
  named.envelope_id = "given id";
  auto env = BuildEnvelope(crypto::SystemRandom(), "test/env", "p", &named,
                           {keys[0].pub, keys[1].pub, keys[0].pub});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envelope_id, "given id");
  ASSERT_EQ(env->keypairs.size(), 3u);
  EXPECT_EQ(env->keypairs[0]->pub_key, *keypem::MarshalPubKeyPem(*keys[0].pub));
  EXPECT_EQ(env->keypairs[2]->pub_key, env->keypairs[0]->pub_key);
  EXPECT_EQ(Unlock(*env, {keys[1].priv}).payload, "p");

  EnvelopeConfig good = Config(0, {Grant(1, {0})});
  EnvelopeConfig out_of_range = Config(0, {Grant(1, {2})});
  EnvelopeConfig no_grants;
  struct Case {
    std::string name;
    std::string payload;
    const EnvelopeConfig* conf;
    std::vector<crypto::PubKeyPtr> keys;
    Error want;
  };
  const Case cases[] = {
      {"empty payload", "", &good, Pubs(keys), ErrEmptyPayload},
      {"no keys", "p", &good, {}, ErrNoKeypairs},
      {"no config", "p", nullptr, Pubs(keys), ErrNoGrants},
      {"no grants", "p", &no_grants, Pubs(keys), ErrNoGrants},
      {"index out of range", "p", &out_of_range, Pubs(keys), ErrKeypairIndexRange},
  };
  for (const Case& c : cases) {
    auto r = BuildEnvelope(crypto::SystemRandom(), "c", c.payload, c.conf, c.keys);
    EXPECT_EQ(r ? Error() : r.error(), c.want) << c.name;
  }
  // A source of nothing but zeros never gives a secret.
  class Zeros final : public base::conn::Reader {
   public:
    base::conn::IoResult Read(std::span<uint8_t> buf) override {
      std::fill(buf.begin(), buf.end(), 0);
      return {buf.size(), nullptr};
    }
  } zeros;
  EXPECT_EQ(BuildEnvelope(zeros, "c", "p", &good, Pubs(keys)).error(), ErrBadRandom);

  Envelope empty;
  EXPECT_EQ(UnlockEnvelope("c", empty, {}).error(), ErrNoGrants);
  empty.grants.emplace_back(EnvelopeGrant());
  EXPECT_EQ(UnlockEnvelope("c", empty, {}).error(), ErrNoKeypairs);
}

}  // namespace
}  // namespace net::envelope
