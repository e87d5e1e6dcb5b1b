#include "pelu_types/types/recovery.hpp"

namespace pelu_types::types::recovery {

RecoveryData RecoveryData::take(crypto::Bytes& source) {
    RecoveryData out{crypto::ByteView(source)};
    crypto::wipe(source);
    return out;
}

RecoveryData& RecoveryData::operator=(RecoveryData&& other) noexcept {
    if (this != &other) {
        wipe_all();
        data_ = std::move(other.data_);
    }
    return *this;
}

RecoveryData::~RecoveryData() {
    wipe_all();
}

void RecoveryData::wipe_all() noexcept {
    // Zero the used bytes and the spare capacity, then drop the length; the
    // allocator wipes once more when the memory is released.
    crypto::wipe(data_.data(), data_.capacity());
    data_.clear();
}

}  // namespace pelu_types::types::recovery
