// Hand-made bundles and forward-share packages for the tests of the bundle's
// byte form and of its fuzzer's seeds.
#pragma once

#include <cstdint>
#include <vector>

#include "hand_made.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::test {

// A package for the target fill32(target) in its canonical CBOR; `variant`
// changes its fingerprint only, so two variants share an owner. The
// ciphertext is `size` zero bytes.
inline crypto::Bytes package_for(std::uint8_t target, std::uint8_t variant = 1,
                                 std::size_t size = 3) {
    auto fragment = must(cs::ForwardShareFragment::new_with_recovery_hint(
        pelu_types::test::auth_key(1), crypto::Bytes(size, 0), {}, {}));
    std::vector<cs::ForwardShareFragment> fragments;
    fragments.push_back(std::move(fragment));
    auto package = must(cs::ForwardSharePackage::create(
        cs::LogicalIdentityId(fill32(target)), fill32(variant), cs::StateId(fill32(0xa1)),
        cs::StateId(fill32(0xa2)), std::move(fragments), {}));
    return must(history::write_cbor(package));
}

// A package whose canonical CBOR is exactly `size` bytes (a few hundred at
// least): each zero byte of ciphertext is one byte of CBOR, apart from the
// array's own header.
inline crypto::Bytes sized_package(std::size_t size) {
    const std::size_t base = package_for(0x33, 1, 1000).size();
    std::size_t k = 1000 + size - base;
    for (int tries = 0; tries < 8; ++tries) {
        auto bytes = package_for(0x33, 1, k);
        if (bytes.size() == size) return bytes;
        k = bytes.size() > size ? k - (bytes.size() - size) : k + (size - bytes.size());
    }
    throw std::runtime_error("set-up failed: no package of that size");
}

inline crypto::Bytes packages_block(const std::vector<crypto::Bytes>& packages) {
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(packages.size()));
    for (const auto& p : packages) w.bytes(p);
    return std::move(w).take();
}

inline history::History sample_history() {
    auto anchor_state = must(head_args().build());
    const auto anchor = id_of(anchor_state);
    std::vector<cs::SuccessorCertificate> certificates;
    certificates.push_back(child_certificate(anchor, 7));
    return must(history::History::create(anchor, std::move(anchor_state), std::move(certificates)));
}

inline rooms::RollbackSet sample_rollback() {
    rooms::MoveBytes move{};
    move.fill(0x4d);
    return rooms::RollbackSet().with(fill32(0x51), move).with(fill32(0x52), std::nullopt);
}

inline delivery::Bundle sample_bundle() {
    std::vector<cs::ForwardSharePackage> packages;
    for (std::uint8_t target : {0x10, 0x20})
        packages.push_back(must(history::read_cbor<cs::ForwardSharePackage>(
            package_for(target), "a package", delivery::kMaxPackageSize)));
    return delivery::Bundle{sample_history(), crypto::Bytes{1, 2, 3}, sample_rollback(),
                            crypto::Bytes{4, 5}, std::move(packages)};
}

// The sample bundle's first four fields followed by the given packages block.
inline crypto::Bytes bundle_frame(crypto::ByteView block) {
    wire::Writer w;
    w.bytes(must(sample_history().to_bytes()))
        .bytes(crypto::Bytes{1, 2, 3})
        .bytes(sample_rollback().to_bytes())
        .bytes(crypto::Bytes{4, 5})
        .bytes(block);
    return std::move(w).take();
}

}  // namespace relvo_core::test
