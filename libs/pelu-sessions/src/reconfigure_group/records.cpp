/*
 * Decodes the CBOR payloads that contributors exchange while a group reconfiguration is prepared
 * and attested. Every reader ties one message type to a label and a size limit, so a caller picks
 * the reader for the step it is in and gets back either the decoded value or the decoder's error.
 */
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::cbor::cbor_from_slice_with_max;

Result<ReconfigurePreparationDeltaBatch> read_preparation_delta_batch(crypto::ByteView data) {
    return cbor_from_slice_with_max<ReconfigurePreparationDeltaBatch>(
        data, kPreparationDeltaBatchLabel, kPreparationPayloadMax);
}

// The label is the one difference from read_preparation_delta_batch. Both return the same type, so
// a mix-up of the two still compiles.
Result<ReconfigurePreparationDeltaBatch> read_split_partial_delta_batch(crypto::ByteView data) {
    return cbor_from_slice_with_max<ReconfigurePreparationDeltaBatch>(
        data, kSplitPartialDeltaBatchLabel, kPreparationPayloadMax);
}

Result<SplitPartialCommitmentBroadcast> read_split_partial_commitment_broadcast(
    crypto::ByteView data) {
    return cbor_from_slice_with_max<SplitPartialCommitmentBroadcast>(
        data, kSplitPartialCommitmentBroadcastLabel, kPreparationPayloadMax);
}

Result<ReconfigurePreparationFragmentBatch> read_preparation_fragment_batch(crypto::ByteView data) {
    return cbor_from_slice_with_max<ReconfigurePreparationFragmentBatch>(
        data, kPreparationFragmentBatchLabel, kPreparationPayloadMax);
}

Result<ReconfigureGroupAttestationMessage> read_attestation_message(crypto::ByteView data) {
    return cbor_from_slice_with_max<ReconfigureGroupAttestationMessage>(data, kAttestationLabel,
                                                                        kAttestationPayloadMax);
}

}  // namespace pelu_sessions::sessions::reconfigure_group
