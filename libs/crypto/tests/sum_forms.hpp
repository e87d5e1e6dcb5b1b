// The public sums do their batched affine additions eight at a time where
// the processor has the 52-bit multiply-add instructions, and serially
// otherwise. A suite derived from SumForms runs each test once in each
// form (the eight-lane run is skipped on processors without them).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "secp256k1/field_x8.hpp"

namespace crypto::test {

template <class Base = ::testing::Test>
class SumForms : public Base, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !secp256k1::fe8::has_x8()) GTEST_SKIP() << "no 52-bit multiply-add here";
        secp256k1::fe8::x8_allowed = GetParam();
    }
    void TearDown() override { secp256k1::fe8::x8_allowed = true; }
};

inline std::string sum_form_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "EightLanes" : "Serial";
}

// A point's uncompressed encoding; empty for the identity.
inline Bytes enc(const secp256k1::Point& p) {
    auto u = p.to_uncompressed();
    return u ? Bytes(u->begin(), u->end()) : Bytes{};
}

}  // namespace crypto::test
