// Which failure of the founding exchange, its transcript and its consents an
// AdmissionError is, set where the library raises it. Code that acts on a
// failure reads this, never the text: the text is for people and may be
// reworded, and a text from anywhere else can't pose as one of these.
//
// Every failure and its fixed text are listed once, here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelu_admission {

// X(name, text) for every failure, in one order.
#define PELU_ADMISSION_FAULTS(X) \
    X(ACommitmentDoesntNameItsSender, "a commitment doesn't name its sender") \
    X(ACommitmentFromOutsideTheLiveRoster, "a commitment from outside the live roster") \
    X(AConsentDoesntNameItsSender, "a consent doesn't name its sender") \
    X(AConsentForAnotherProposal, "a consent for another proposal") \
    X(AConsentFromOutsideTheLiveRoster, "a consent from outside the live roster") \
    X(ALiveFounderHasNoChannelKey, "a live founder has no channel key") \
    X(ARecoveryDescriptorIsInvalid, "a recovery descriptor is invalid") \
    X(ARevealDoesntMatchItsCommitment, "a reveal doesn't match its commitment") \
    X(ARevealDoesntNameItsSender, "a reveal doesn't name its sender") \
    X(ARevealFromOutsideTheLiveRoster, "a reveal from outside the live roster") \
    X(ASecondCommitmentFromOneFounder, "a second commitment from one founder") \
    X(ASecondConsentFromOneFounder, "a second consent from one founder") \
    X(ASecondRevealFromOneFounder, "a second reveal from one founder") \
    X(ASignedStatementIsEmpty, "a signed statement is empty") \
    X(AVeCapsuleFoundingNeedsEveryRecoveryDescriptorInspected, "a ve-capsule founding needs every recovery descriptor inspected") \
    X(DormantFoundingMemberCarriesAChannelKey, "dormant founding member carries a channel key") \
    X(ExpectedACommitment, "expected a commitment") \
    X(ExpectedAConsent, "expected a consent") \
    X(ExpectedAReveal, "expected a reveal") \
    X(ExpectedTheCommitSet, "expected the commit set") \
    X(ExpectedTheContext, "expected the context") \
    X(ExpectedTheRevealSet, "expected the reveal set") \
    X(ExpectedTheSetupCommit, "expected the setup commit") \
    X(FoundingP256KeyLengthIsInvalid, "founding P-256 key length is invalid") \
    X(FoundingAuthKeyIsNotACompressedP256Point, "founding auth key is not a compressed P-256 point") \
    X(FoundingChannelKeyIsNotACompressedP256Point, "founding channel key is not a compressed P-256 point") \
    X(FoundingChannelKeyLengthIsInvalid, "founding channel key length is invalid") \
    X(FoundingConsentAuthKeyIsInvalid, "founding consent auth key is invalid") \
    X(FoundingConsentSignatureIsNotCanonicalLowSDER, "founding consent signature is not canonical low-S DER") \
    X(FoundingEntropyContextCarriesANonzeroCeremonyId, "founding entropy context carries a nonzero ceremony id") \
    X(FoundingEntropyRevealsDifferFromTheLiveRoster, "founding entropy reveals differ from the live roster") \
    X(FoundingPartitionMarkerIsNotBoolean, "founding partition marker is not boolean") \
    X(FoundingRecoveryDescriptorLengthIsInvalid, "founding recovery descriptor length is invalid") \
    X(FoundingSetupConsentSignatureDoesNotVerify, "founding setup consent signature does not verify") \
    X(FoundingSetupHasFewerLiveMembersThanItsThreshold, "founding setup has fewer live members than its threshold") \
    X(FoundingSetupHostCannotBeDormant, "founding setup host cannot be dormant") \
    X(FoundingSetupHostIsAbsentFromTheRoster, "founding setup host is absent from the roster") \
    X(FoundingSetupMemberRankCannotAuthorize, "founding setup member rank cannot authorize") \
    X(FoundingSetupPackageConstructionIsUnknown, "founding setup package construction is unknown") \
    X(FoundingSetupRankExceedsByteRange, "founding setup rank exceeds byte range") \
    X(FoundingSetupRosterCountExceedsProtocolBounds, "founding setup roster count exceeds protocol bounds") \
    X(FoundingSetupRosterIsNotStrictlyOrdered, "founding setup roster is not strictly ordered") \
    X(FoundingSetupSignatureCoverageDiffersFromTheRoster, "founding setup signature coverage differs from the roster") \
    X(FoundingSetupSignatureCoverageIsNotCanonical, "founding setup signature coverage is not canonical") \
    X(FoundingSetupThresholdExceedsProtocolBounds, "founding setup threshold exceeds protocol bounds") \
    X(FoundingSetupThresholdOrRosterSizeIsInvalid, "founding setup threshold or roster size is invalid") \
    X(FoundingSetupTranscriptDigestDoesNotMatch, "founding setup transcript digest does not match") \
    X(FoundingSetupTranscriptLengthIsInvalid, "founding setup transcript length is invalid") \
    X(FoundingSetupVersionOrDomainIsInvalid, "founding setup version or domain is invalid") \
    X(NoneAllLiveV1FoundsOnlyLiveMembersWithNoRecoveryDescriptor, "none-all-live-v1 founds only live members with no recovery descriptor") \
    X(SplitPartialFoundingIsRefused, "split-partial founding is refused") \
    X(SplitPartialFoundingIsRefusedByTheV1Session, "split-partial founding is refused by the v1 session") \
    X(TheCommitIsOverAnotherTranscript, "the commit is over another transcript") \
    X(TheCommitSetIsntExactlyTheLiveRoster, "the commit set isn't exactly the live roster") \
    X(TheContextCarriesANonzeroCeremonyId, "the context carries a nonzero ceremony id") \
    X(TheContextIsntAFlatAllLiveFounding, "the context isn't a flat all-live founding") \
    X(TheContextNamesAnotherConstruction, "the context names another construction") \
    X(TheContextNamesAnotherHost, "the context names another host") \
    X(TheContextsShapeDiffersFromTheAcceptedOne, "the context's shape differs from the accepted one") \
    X(TheHostAlreadyConfirmed, "the host already confirmed") \
    X(TheHostIsntInTheRoster, "the host isn't in the roster") \
    X(TheHostsChannelKeyDiffersFromItsHello, "the host's channel key differs from its hello") \
    X(ThePreTranscriptNamesAnotherHost, "the pre-transcript names another host") \
    X(TheRevealSetDoesntMatchTheCommitments, "the reveal set doesn't match the commitments") \
    X(ThisDeviceIsntInTheRoster, "this device isn't in the roster") \
    X(ThisDevicesChannelKeyWasChanged, "this device's channel key was changed") \
    X(ThisDevicesCommitmentWasChanged, "this device's commitment was changed") \
    X(ThisDevicesNonceWasChanged, "this device's nonce was changed") \
    X(ThisDevicesRecoveryDescriptorWasChanged, "this device's recovery descriptor was changed") \
    X(ThisDevicesSlotIsMarkedDormant, "this device's slot is marked dormant") \
    X(VeCapsuleFoundingRequiresARecoveryDescriptorForEveryMember, "ve-capsule founding requires a recovery descriptor for every member")

// Values run from 0 in list order, so ACommitmentDoesntNameItsSender is 0 and
// VeCapsuleFoundingRequiresARecoveryDescriptorForEveryMember is 70. No enumerator stands for "no
// failure": a value-initialized AdmissionFault is already the first one, so code that may have
// none must hold that apart, for instance in an optional. Adding or moving a row renumbers the
// rows after it, so compare against the names and don't store or send the raw number. One byte
// leaves room up to 255.
enum class AdmissionFault : std::uint8_t {
// Keeps the name and drops the text, so the list expands to bare enumerators. An enum allows the
// comma after its last entry, so the final row needs no special case. The helper is undefined
// again right after its use, which leaves only PELU_ADMISSION_FAULTS visible to code that includes
// this header.
#define PELU_ADMISSION_FAULT_NAME(name, text) name,
    // The texts below expand from the same list, so row n gives both value n and text n, and
    // text_of() can index where it would otherwise need a switch. An enumerator written by hand
    // beside this line would shift or outgrow the values without adding a text, so a new failure
    // belongs in the list. A name may appear there once, since a second enumerator of that name
    // doesn't compile; two rows could share a text.
    PELU_ADMISSION_FAULTS(PELU_ADMISSION_FAULT_NAME)
#undef PELU_ADMISSION_FAULT_NAME
};

// The 71 is written out and has to equal the number of rows. A 72nd row would be one initializer
// too many and fail to compile, but with 70 rows the array still compiles: its last view is empty
// and kAdmissionFaultCount stays 71. Change the number together with the list. The views point at
// string literals, which live as long as the program, so callers may keep a text without copying
// it.
inline constexpr std::array<std::string_view, 71> kAdmissionFaultTexts = {
#define PELU_ADMISSION_FAULT_TEXT(name, text) std::string_view(text),
    PELU_ADMISSION_FAULTS(PELU_ADMISSION_FAULT_TEXT)
#undef PELU_ADMISSION_FAULT_TEXT
};

// How many failures there are; each one's value is below this.
inline constexpr std::size_t kAdmissionFaultCount = kAdmissionFaultTexts.size();

// The failure's fixed text.
constexpr std::string_view text_of(AdmissionFault fault) noexcept {
    // The index isn't checked, so the argument must be one of the enumerators; a number cast to
    // AdmissionFault has to be below kAdmissionFaultCount first. For example,
    // ASignedStatementIsEmpty is the 14th row, so its value is 13 and element 13 is "a signed
    // statement is empty".
    return kAdmissionFaultTexts[static_cast<std::size_t>(fault)];
}

}  // namespace pelu_admission
