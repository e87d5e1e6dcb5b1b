// Cross-check vectors made outside this code base, with Python's
// `cryptography` and `cbor2`, shared by the record and payload tests.
#pragma once

#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"

namespace pelu_sessions::test {

using crypto::ByteArray;
using crypto::Bytes;
using pelu_types::wallet_chain_code::WalletSeed;
using pelu_types::wallet_chain_code::WalletSeedList;

// The wallet seed payload. Every input is SHA-256 of a short text; the
// payloads were made with Python's `cryptography` (ECDH on SECP256K1, HKDF
// with SHA-256, AESGCM) and `cbor2`:
//   plain  = cbor2.dumps({"version": 1, "seeds": [s1, s2]})
//   E      = e·G, key = HKDF(SHA256, 32, salt=b"pelu/wallet-seed-payload/v1",
//                            info=R ‖ E).derive(ECDH(e, R))
//   sealed = E ‖ nonce ‖ AESGCM(key).encrypt(nonce, plain, parent ‖ lid)
// Python opened both payloads again (ECDH(d, E), the same HKDF) before they
// were copied here.
struct WalletVectors {
    ByteArray<32> d = crypto::sha256("recipient recovery secret");
    ByteArray<32> parent = crypto::sha256("parent state id");
    ByteArray<32> lid = crypto::sha256("recipient logical identity id");
    ByteArray<32> s1 = crypto::sha256("wallet seed one");
    ByteArray<32> s2 = crypto::sha256("wallet seed two");
    ByteArray<32> e = crypto::sha256("ephemeral scalar");
    ByteArray<33> r = *crypto::array_from_hex<33>(
        "03a5d81e715220ffe433d3413ba6279f298b6fbdbd074a8a7882b4c487a39b160d");

    Bytes nonce() const {
        const auto h = crypto::sha256("nonce");
        return Bytes(h.begin(), h.begin() + 12);
    }
    WalletSeedList seeds() const {
        std::vector<WalletSeed> list;
        list.push_back(*WalletSeed::create(s1));
        list.push_back(*WalletSeed::create(s2));
        return *WalletSeedList::create(std::move(list));
    }
};

// Sealed by Python with e = SHA-256("ephemeral scalar") and nonce = the first
// 12 bytes of SHA-256("nonce").
inline const Bytes kSealedFixed = *crypto::from_hex(
    "029318a50fdaf71dd0f3381d8894bdd28b4b6ccbe50e06cea56f91ded976a3223c78377b525757b4"
    "94427f89014eee15c2221763482503a153572eb371f754dd2930195b5cc5d78f8acb552405ce813e"
    "a908bd74c8d0a32ac72387fe6fc2b77fd34a1d7f55db11007cf7fa05ed3ebac1eed448622d77852b"
    "186b0935c94cf3f59da707defcacc90a8a112cfac4b045ee0eb4");
// Sealed by Python with its own random e and nonce.
inline const Bytes kSealedRandom = *crypto::from_hex(
    "039f45d3850721926c601ca2d679bb76054722f2e3cfdf972adde21a3a5c59bf6be2a2bdc74279ee"
    "f029a6c1229cc7d84e235ead839a4faa28315bdbee33409abf010afda97336528a9a691c0efd9fb6"
    "4e417e51181e22af91724b67dcc55485134cba1a37311707a250c7aa3331629d946ef06f66c8c6ce"
    "14022d62600b26c28ecb514e74471da64b45bda1a555c8fa4d96");

// The records' writers, checked against cbor2.dumps of Python dicts and lists
// in the same key order (cbor2 writes definite lengths and shortest integer
// heads, bytes values as byte strings and lists of ints as integer arrays):
//   lid   = SHA-256("child member"), stmt = SHA-256("statement")
//   entry = {"logical_identity_id": lid, "ciphertext": [1, 2, 200],
//            "proof_bundle": [], "recovery_hint": [24, 23]}

// {"entries": [{"logical_identity_id": lid, "delta": [0x00, 0x17, 0x18, 0xff]}]}
inline const Bytes kDeltaBatch = *crypto::from_hex(
    "a167656e747269657381a2736c6f676963616c5f6964656e746974795f696458209dad5085a65456"
    "188f97c31f5097f84559420cec6e5b0cc3cabb684b4b1f0d4a6564656c7461840017181818ff");
// {"entries": [entry]}
inline const Bytes kFragmentBatch = *crypto::from_hex(
    "a167656e747269657381a4736c6f676963616c5f6964656e746974795f696458209dad5085a65456"
    "188f97c31f5097f84559420cec6e5b0cc3cabb684b4b1f0d4a6a6369706865727465787483010218"
    "c86c70726f6f665f62756e646c65806d7265636f766572795f68696e7482181817");
// {"entries": [entry], "wallet_material": {"wallet_cc_commitment": list(cw),
//  "wallet_seed_commitment": list(cs), "sealed_seed_payload": list(kSealedFixed)}}
// with cw = SHA-256("wallet cc commitment") and cs = s1·G.
inline const Bytes kFragmentBatchWithWallet = *crypto::from_hex(
    "a267656e747269657381a4736c6f676963616c5f6964656e746974795f696458209dad5085a65456"
    "188f97c31f5097f84559420cec6e5b0cc3cabb684b4b1f0d4a6a6369706865727465787483010218"
    "c86c70726f6f665f62756e646c65806d7265636f766572795f68696e74821818176f77616c6c6574"
    "5f6d6174657269616ca37477616c6c65745f63635f636f6d6d69746d656e749820186418c3185218"
    "c6187418831898185d18da187018d1188718b21881188a189b18ea18c6181818a61857183518f318"
    "4618de18c318fe1866186a09184518857677616c6c65745f736565645f636f6d6d69746d656e7498"
    "2102181f187b18681883182018a318ee182b18fe18a618a2184b1872187d1889111833188e18bc18"
    "e2184f18f718be1858182918e618ab1829186a184f18c718bd737365616c65645f736565645f7061"
    "796c6f61649892021893181818a50f18da18f7181d18d018f31838181d1888189418bd18d2188b18"
    "4b186c18cb18e50e0618ce18a5186f189118de18d9187618a31822183c18781837187b1852185718"
    "5718b418941842187f188901184e18ee1518c21822171863184818250318a118531857182e18b318"
    "7118f7185418dd182918301819185b185c18c518d7188f188a18cb185518240518ce1881183e18a9"
    "0818bd187418c818d018a3182a18c71823188718fe186f18c218b7187f18d3184a181d187f185518"
    "db1100187c18f718fa0518ed183e18ba18c118ee18d418481862182d18771885182b1818186b0918"
    "3518c9184c18f318f5189d18a70718de18fc18ac18c90a188a11182c18fa18c418b0184518ee0e18"
    "b4");
// {"statement_hash": list(stmt), "signature": list(bytes(range(0x30, 0x76)))}
inline const Bytes kAttestation = *crypto::from_hex(
    "a26e73746174656d656e745f68617368982018b11118c618e118d3181818f20306183e185c1618ba"
    "18b4183c101883182618af0a18a218f718b61857186018c91855184718a4183d18be185269736967"
    "6e617475726598461830183118321833183418351836183718381839183a183b183c183d183e183f"
    "1840184118421843184418451846184718481849184a184b184c184d184e184f1850185118521853"
    "185418551856185718581859185a185b185c185d185e185f18601861186218631864186518661867"
    "18681869186a186b186c186d186e186f187018711872187318741875");
// {"commitment": [2, 0x40, 0x18]} and the same with
// "sealed_partial_digest": list(stmt).
inline const Bytes kBroadcast = *crypto::from_hex("a16a636f6d6d69746d656e74830218401818");
inline const Bytes kBroadcastWithDigest = *crypto::from_hex(
    "a26a636f6d6d69746d656e74830218401818757365616c65645f7061727469616c5f646967657374"
    "982018b11118c618e118d3181818f20306183e185c1618ba18b4183c101883182618af0a18a218f7"
    "18b61857186018c91855184718a4183d18be1852");

// The founding recovery seal, made with AESGCM and cbor2:
//   key = SHA-256("founding recovery key"), nonce = SHA-256("recovery nonce")[:12]
//   journal key = SHA-256("ceremony id") ‖ 0x02 ‖ SHA-256("founder")
//   ct  = AESGCM(key).encrypt(nonce, plain, b"pelu/founding-recovery-aad/v1" ‖ journal key)
//   cbor2.dumps({"version": 1, "nonce": list(nonce), "ciphertext": list(ct)})
// for plain = b"recovery data of the key generation" and for an empty plain.
inline const Bytes kRecoveryEnvelope = *crypto::from_hex(
    "a36776657273696f6e01656e6f6e63658c18a918dd18cb187d1852186c18d118f618e41822187218"
    "b16a6369706865727465787498331718501871189d183d18ca183f1828186918d0189218241318f3"
    "18ec18e018f4181e18b618301880185318661845189a18ba188818501828189d18fb18c00818ed18"
    "3f18e518fb181d182f183618e0185318f618fe18bd188f1855184e18c218ff1876");
inline const Bytes kEmptyRecoveryEnvelope = *crypto::from_hex(
    "a36776657273696f6e01656e6f6e63658c18a918dd18cb187d1852186c18d118f618e41822187218"
    "b16a636970686572746578749018c118c318801825182e18b3182418981848182d187418a918c618"
    "f218f71876");

}  // namespace pelu_sessions::test
