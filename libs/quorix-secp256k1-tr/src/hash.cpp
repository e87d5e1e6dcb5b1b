/*
 * Turns byte strings into SHA-256 digests and secp256k1 scalars. tagged_hash returns an open state
 * that the caller feeds with its message and then closes with hasher_to_scalar, while
 * hash_to_scalar does the whole job in one call.
 */
#include "quorix_secp256k1_tr/hash.hpp"

#include <cstdio>
#include <cstdlib>

#include "crypto/secp256k1/hash_to_curve.hpp"

namespace quorix_secp256k1_tr {

namespace {
[[noreturn]] void fatal(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}
}  // namespace

crypto::Sha256 tagged_hash(crypto::ByteView tag) {
    const auto h = crypto::sha256(tag);
    crypto::Sha256 state;
    state.update(h).update(h);
    return state;
}

crypto::secp256k1::Scalar hasher_to_scalar(crypto::Sha256 state) {
    return crypto::secp256k1::Scalar::from_bytes_reduce(state.finalize());
}

crypto::ByteArray<32> hash_to_array(crypto::ByteView a, crypto::ByteView b, crypto::ByteView c) {
    crypto::Sha256 h;
    // The parts are joined without lengths or separators, so ("ab", "c") and ("a", "bc") give the
    // same digest.
    h.update(a).update(b).update(c);
    return h.finalize();
}

crypto::secp256k1::Scalar hash_to_scalar(crypto::ByteView dst, crypto::ByteView msg) {
    // L = ceil((ceil(log2(n)) + k) / 8) = ceil((256 + 128) / 8) = 48 bytes, so
    // the reduction modulo n is biased by less than 2^-128.
    auto uniform = crypto::secp256k1::expand_message_xmd(msg, dst, 48);
    if (!uniform || uniform->size() != 48)
        fatal("should never return error according to error cases described in ExpandMsgXmd");
    auto s = crypto::secp256k1::Scalar::reduce_be(*uniform);
    // These bytes determine the scalar, which may be secret, so they are wiped as soon as
    // reduce_be has read them.
    crypto::wipe(*uniform);
    return s;
}

}  // namespace quorix_secp256k1_tr
