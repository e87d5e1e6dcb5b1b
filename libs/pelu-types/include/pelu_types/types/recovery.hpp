// Secret recovery bytes. The buffer is wiped over its whole capacity (spare
// room included) before it is given back, so no copy of a secret is left in
// freed memory; copies are made only on purpose, with clone().
#pragma once

#include <cstddef>

#include "crypto/bytes.hpp"

namespace pelu_types::types::recovery {

class RecoveryData {
  public:
    RecoveryData() = default;
    explicit RecoveryData(crypto::ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
    // Takes the bytes over and wipes the source.
    static RecoveryData take(crypto::Bytes& source);

    RecoveryData(RecoveryData&&) noexcept = default;
    RecoveryData& operator=(RecoveryData&& other) noexcept;
    RecoveryData(const RecoveryData&) = delete;
    RecoveryData& operator=(const RecoveryData&) = delete;
    ~RecoveryData();

    RecoveryData clone() const { return RecoveryData(view()); }

    crypto::ByteView view() const noexcept { return {data_.data(), data_.size()}; }
    std::size_t size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }
    void append(crypto::ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    // Constant-time comparison: recovery data is secret.
    bool equals(const RecoveryData& other) const noexcept {
        return crypto::ct_equal(view(), other.view());
    }

  private:
    void wipe_all() noexcept;
    crypto::WipingVector data_;
};

}  // namespace pelu_types::types::recovery
