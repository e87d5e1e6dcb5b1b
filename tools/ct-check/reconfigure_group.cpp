// The constant-time check of what the reconfiguration's share checks do with
// chain codes: the comparison of a share's chain code with its state's, the
// comparison of a rank-zero share's wallet chain code with the one its seed
// list re-derives, and the fingerprint that names a chain code in an error.
// The chain codes are marked secret; the only facts allowed out are whether
// the two codes are equal and the first four bytes of a code's SHA-256.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ct.hpp"

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/child_public_state.hpp"

namespace {

using ct::must;
namespace cs = pelu_types::types::certified_state;
namespace rg = pelu_sessions::sessions::reconfigure_group;
namespace wcc = pelu_types::wallet_chain_code;
using pelu_types::types::keyshare::KeyShare;

const crypto::Bytes kPackage{1, 2, 3, 4, 5};

// Two package-free members; the state carries the chain code and, when
// given, the wallet commitments.
cs::ChildPublicState state_of(const std::vector<crypto::ByteArray<33>>& keys,
                              const crypto::ByteArray<32>& chain_code,
                              std::optional<wcc::WalletCommitments> wallet) {
    std::vector<cs::ChildParticipant> members;
    for (const auto& key : keys)
        members.push_back(must(cs::ChildParticipant::create(
            key, std::string(cs::kSelfHeldRecoveryKeyType), crypto::Bytes(key.begin(), key.end()),
            0, cs::MembershipKind::Preserved, std::nullopt)));
    return must(cs::ChildPublicState::create(
                    cs::StateId(crypto::sha256("ct parent")), 2, chain_code, 3, "none-all-live-v1",
                    "frost-secp256k1-tr", {}, std::move(members), {}, {}, kPackage, {}))
        .with_wallet_commitments(std::move(wallet));
}

// A share whose metadata fits the state; its FROST data holds only the
// state's public package (the checks below read nothing else of it).
KeyShare share_of(const cs::ChildPublicState& state, const crypto::ByteArray<32>& chain_code) {
    KeyShare share;
    pelu_sessions::protocol::frost::StoredFrostData data{crypto::SecretBytes(crypto::Bytes{9}),
                                                         kPackage};
    share.party_bytes = must(pelu_types::cbor::cbor_to_secret(data));
    share.party_ranks.emplace();
    for (const auto& p : state.participants()) {
        share.auth_keys.push_back(p.auth_key());
        share.party_ranks->push_back({p.auth_key(), pelu_types::types::share_rank::ShareRank(0)});
    }
    share.own_auth_key = share.auth_keys[0];
    share.threshold = state.threshold();
    share.total_parties = static_cast<std::uint16_t>(share.auth_keys.size());
    share.group_epoch = state.group_epoch();
    share.chain_code = chain_code;
    ct::secret_bytes(share.chain_code->data(), 32);
    return share;
}

}  // namespace

int main() {
    ct::banner("reconfigure_group share checks");
    crypto::DeterministicRandom rng(0x4C);
    std::vector<crypto::ByteArray<33>> keys;
    for (int i = 0; i < 2; ++i)
        keys.push_back(crypto::p256::PrivateKey::generate(rng).public_key().compressed());
    std::sort(keys.begin(), keys.end());

    // The fingerprint of a secret code.
    const auto code = rng.array<32>();
    {
        crypto::SecretArray<32> secret(code);
        ct::secret_bytes(secret.data(), 32);
        auto text = rg::chain_code_fingerprint(secret.view());
        ct::public_bytes(text.data(), text.size());
        ct::check(
            "chain_code_fingerprint",
            text == "sha256:" + crypto::to_hex(crypto::ByteView(crypto::sha256(code)).first(4)));
    }

    // A share's chain code against its state's: equal, then one bit apart.
    const auto state = state_of(keys, code, std::nullopt);
    auto other = code;
    other[31] ^= 1;
    for (const auto& [name, share_code, expect] :
         {std::tuple{"share chain code equal to the state's", code, true},
          std::tuple{"share chain code one bit off", other, false}}) {
        const auto share = share_of(state, share_code);
        auto ok = rg::detail::validate_key_share_metadata_matches_child_public_state(share, state);
        ct::check(name, ok.has_value() == expect);
    }

    // A rank-zero share's wallet chain code against the one its seed list
    // re-derives for a wallet parent.
    std::vector<wcc::WalletSeed> seeds;
    seeds.push_back(must(wcc::WalletSeed::create(crypto::sha256("ct wallet seed"))));
    const auto list = must(wcc::WalletSeedList::create(std::move(seeds)));
    const auto parent_of_parent = crypto::sha256("ct parent");
    const auto wallet_code = wcc::wallet_chain_code_v1(list.seeds().back(), parent_of_parent);
    const auto parent =
        state_of(keys, code,
                 must(wcc::WalletCommitments::create(
                     wcc::wallet_cc_commitment_v1(3, parent_of_parent, wallet_code.array()),
                     must(wcc::wallet_seed_commitment(list.seeds().back())))));
    auto other_wallet_code = wallet_code.array();
    other_wallet_code[0] ^= 0x80;
    for (const auto& [name, share_code, expect] :
         {std::tuple{"wallet chain code re-derived", wallet_code.array(), true},
          std::tuple{"wallet chain code one bit off", other_wallet_code, false}}) {
        KeyShare share = share_of(parent, code);
        share.wallet_chain_code.emplace(share_code);
        ct::secret_bytes(share.wallet_chain_code->data(), 32);
        auto input = rg::validate_reconfiguration_wallet_input(share, parent, list.clone());
        ct::check(name, input.has_value() == expect);
    }
    return ct::finish("reconfigure_group share checks");
}
