// Reading the two records of an admission from bytes: the setup of a change
// that admits one device, and the admission the joining device confirmed.
// The library writes both in one canonical form and reads neither, so they
// are read here under strict caps and accepted only when the library writes
// the record back byte for byte.
//
// Every reading error is Malformed; "truncated", "field too long" and
// "trailing bytes" are the wire reader's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_admission/enrollee.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::setup {

using pelu_admission::enrollee::EnrolleeAdmission;
using pelu_admission::reconfigure_setup::ReconfigureSetup;

// Counts and thresholds in both records stay below this.
inline constexpr std::uint32_t kCountLimit = 65'536;
// Key lists hold at most eleven keys.
inline constexpr std::uint32_t kMaxListKeys = 11;
inline constexpr std::size_t kMaxBindingSize = 80;
inline constexpr std::size_t kMaxRosterSize = 65'536;

// A u32 length of at most 33 ("field too long") that is exactly 33 ("a
// setup's key isn't 33 bytes"), then the key.
Result<crypto::ByteArray<33>> key(wire::Reader& reader);
// A u32 count below 12 ("a setup's list is too long"), then that many keys.
Result<std::vector<crypto::ByteArray<33>>> keys(wire::Reader& reader);
// A u32 length of at most N ("field too long") that is exactly N ("an
// admission field is the wrong length"), then N bytes. For N = 32 and 33.
template <std::size_t N>
Result<crypto::ByteArray<N>> fixed_lp(wire::Reader& reader);

// A setup under the epoch the caller expects: "not a setup", "a setup's
// parent isn't 32 bytes", "a setup under another epoch", "a setup's count
// is too large", "a setup's list is too long", the key texts; then "a setup
// too large to encode" or "a setup isn't in its one encoding" when the
// library doesn't write the same bytes back.
Result<ReconfigureSetup> from_bytes(crypto::ByteView bytes, std::uint64_t expected_epoch);

// An admission: "not an admission transcript", "an admission field is the
// wrong length", "a setup's count is too large"; then "an admission
// transcript doesn't encode" or "an admission transcript isn't in its one
// encoding".
Result<EnrolleeAdmission> admission_from_bytes(crypto::ByteView bytes);

}  // namespace relvo_core::setup
