/*
 * Turns a device's saved state into bytes and back, and carries out the steps between its
 * lifecycles: Pairing, Joining and Member. A pairing becomes a member through founded. A joining
 * device starts with enrolling, gains its binding, setup or challenge through bound, set_up and
 * challenged, stores a delivery with fence_delivery, and becomes a member through enrolled. Steps
 * on an existing state leave it unchanged and return a new one, which next_state numbers one
 * higher and checks. to_bytes and from_bytes run the same check, so a state that breaks a rule is
 * neither written nor accepted.
 */
#include "relvo_core/saved/saved.hpp"

#include <utility>

#include "relvo_core/setup/records.hpp"
#include "saved/flag.hpp"

namespace relvo_core::saved {

using internal::read_flag;

namespace {

// These numbers are part of the saved bytes, and from_bytes picks the parser by them. Changing one
// would make states saved earlier fail to load or be read as another lifecycle.
enum Tag : std::uint8_t { kPairingTag = 1, kJoiningTag = 2, kMemberTag = 3 };

Error reserved_generation() noexcept {
    return Error::state("a reserved generation isn't usable");
}

Error not_joining() noexcept {
    return Error::state("not a joining device");
}

Error saved_state_too_large() noexcept {
    return Error::malformed("a saved state is too large");
}

// Finds out whether the enrolment can be loaded by doing it: write it, test the size, read it back
// and compare. The reader's own limits, such as kMaxDescriptorSize, are covered this way without
// being listed again here.
Result<void> check_joining(const Joining& joining) {
    if (is_reserved(joining.generation)) return fail(reserved_generation());
    if (joining.checking && (joining.checking->evidence.size() > kMaxEvidenceSize ||
                             joining.checking->context.size() > kMaxContextSize))
        return fail(Error::malformed("saved evidence is too large"));
    wire::Writer w;
    if (auto ok = joining.enrolment.write(w); !ok) return fail(std::move(ok.error()));
    if (w.size() > kMaxEnrolmentSize) return fail(Error::malformed("an admission is too large"));
    const crypto::Bytes bytes = std::move(w).take();
    wire::Reader r(bytes);
    auto again = Enrolment::read(r);
    if (!again) return fail(std::move(again.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    // A read without errors isn't enough: a value that parses into something different would
    // change unnoticed at the next load.
    if (*again != joining.enrolment)
        return fail(Error::malformed("an admission that wouldn't reload"));
    return {};
}

// The next state of a transition: the revision one higher, checked.
Result<SavedState> next_state(Lifecycle lifecycle, std::uint64_t revision) {
    SavedState next{.lifecycle = std::move(lifecycle), .revision = revision + 1};
    if (auto ok = next.check(); !ok) return fail(std::move(ok.error()));
    return next;
}

}  // namespace

// ---- enrolment ----

Result<Enrolment> Enrolment::read(wire::Reader& r) {
    Enrolment e;
    auto transcript = r.bytes(kMaxAdmissionSize);
    if (!transcript) return fail(std::move(transcript.error()));
    auto admission = setup::admission_from_bytes(*transcript);
    if (!admission) return fail(std::move(admission.error()));
    e.admission = std::move(*admission);
    auto hello = r.fixed<33>();
    if (!hello) return fail(std::move(hello.error()));
    e.hello_key = *hello;
    auto kind_byte = r.u8();
    if (!kind_byte) return fail(std::move(kind_byte.error()));
    const auto kind = names::device_kind_from_wire(*kind_byte);
    // A byte that maps to no known kind fails the load; no default is put in its place.
    if (!kind) return fail(Error::malformed("an unknown device kind"));
    e.kind = *kind;
    auto descriptor = r.bytes(kMaxDescriptorSize);
    if (!descriptor) return fail(std::move(descriptor.error()));
    e.recovery_descriptor = std::move(*descriptor);
    auto binding = read_optional_bytes(r, kMaxBindingSize);
    if (!binding) return fail(std::move(binding.error()));
    e.binding = std::move(*binding);
    auto setup_bytes = read_optional_bytes(r, kMaxSetupSize);
    if (!setup_bytes) return fail(std::move(setup_bytes.error()));
    if (*setup_bytes) {
        // Decoding the setup needs the admission's parent_epoch, so the admission has to come
        // first in the bytes. write encodes the setup with the same epoch.
        auto accepted = setup::from_bytes(**setup_bytes, e.admission.parent_epoch);
        if (!accepted) return fail(std::move(accepted.error()));
        e.setup = std::move(*accepted);
    }
    auto has_challenge = read_flag(r);
    if (!has_challenge) return fail(std::move(has_challenge.error()));
    if (*has_challenge) {
        auto challenge = r.fixed<32>();
        if (!challenge) return fail(std::move(challenge.error()));
        e.challenge = *challenge;
    }
    return e;
}

Result<void> Enrolment::write(wire::Writer& w) const {
    auto transcript = admission.encode();
    if (!transcript) return fail(Error::malformed("an admission transcript doesn't encode"));
    w.bytes(*transcript).fixed(hello_key).u8(names::to_wire(kind)).bytes(recovery_descriptor);
    // The binding, setup and challenge have a flag each because they are filled at different
    // steps: after enrolling all three flags are 0, and after bound the first is 1.
    w.u8(binding ? 1 : 0);
    if (binding) w.bytes(*binding);
    w.u8(setup ? 1 : 0);
    if (setup) {
        auto bytes = setup->digest_encoding(admission.parent_epoch);
        if (!bytes) return fail(Error::malformed("a setup too large to encode"));
        w.bytes(*bytes);
    }
    w.u8(challenge ? 1 : 0);
    if (challenge) w.fixed(*challenge);
    return {};
}

// ---- the state ----

const Membership* SavedState::membership() const noexcept {
    // The pointer leads into this state, not to a copy, so it is valid only while the state lives
    // and its lifecycle isn't replaced. It is null for a pairing or joining device.
    const auto* member = std::get_if<Member>(&lifecycle);
    return member ? &member->membership : nullptr;
}

Result<SavedState> SavedState::from_bytes(crypto::ByteView bytes) {
    if (bytes.size() > kMaxSavedSize) return fail(saved_state_too_large());
    if (bytes.empty()) return fail(Error::malformed("truncated"));
    // The version is judged before the header's length, so a lone byte of another version is
    // reported as an unknown version, not as truncated. The empty test above is what makes
    // bytes[0] readable.
    if (bytes[0] != kSavedVersion) return fail(Error::malformed("unknown saved state version"));
    if (bytes.size() < kHeaderSize) return fail(Error::malformed("truncated"));
    wire::Reader r(bytes.subspan(1));
    auto revision = r.u64();
    if (!revision) return fail(std::move(revision.error()));
    auto tag = r.u8();
    if (!tag) return fail(std::move(tag.error()));

    // Pairing{} is a start value: each case below assigns the lifecycle it has read, and the
    // default case fails.
    SavedState state{.lifecycle = Pairing{}, .revision = *revision};
    switch (*tag) {
        case kPairingTag: {
            auto generation = r.u32();
            if (!generation) return fail(std::move(generation.error()));
            state.lifecycle = Pairing{.generation = *generation};
            break;
        }
        case kJoiningTag: {
            Joining joining;
            auto generation = r.u32();
            if (!generation) return fail(std::move(generation.error()));
            joining.generation = *generation;
            auto enrolment = Enrolment::read(r);
            if (!enrolment) return fail(std::move(enrolment.error()));
            joining.enrolment = std::move(*enrolment);
            auto confirmed_at = r.u64();
            if (!confirmed_at) return fail(std::move(confirmed_at.error()));
            joining.confirmed_at = *confirmed_at;
            auto checking = read_checking(r);
            if (!checking) return fail(std::move(checking.error()));
            joining.checking = std::move(*checking);
            state.lifecycle = std::move(joining);
            break;
        }
        case kMemberTag: {
            auto membership = Membership::read(r);
            if (!membership) return fail(std::move(membership.error()));
            state.lifecycle = Member{std::move(*membership)};
            break;
        }
        default:
            return fail(Error::malformed("unknown lifecycle"));
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    if (auto ok = state.check(); !ok) return fail(std::move(ok.error()));
    return state;
}

Result<crypto::Bytes> SavedState::to_bytes() const {
    // The writers count on this: Membership::write narrows counts to one byte, and write_checking
    // tests no sizes.
    if (auto ok = check(); !ok) return fail(std::move(ok.error()));
    wire::Writer w;
    w.u8(kSavedVersion).u64(revision);
    if (const auto* pairing = std::get_if<Pairing>(&lifecycle)) {
        w.u8(kPairingTag).u32(pairing->generation);
    } else if (const auto* joining = std::get_if<Joining>(&lifecycle)) {
        w.u8(kJoiningTag).u32(joining->generation);
        if (auto ok = joining->enrolment.write(w); !ok) return fail(std::move(ok.error()));
        w.u64(joining->confirmed_at);
        write_checking(joining->checking, w);
    } else {
        // Whatever isn't Pairing or Joining is taken to be Member, here and in check and load.
        // With a fourth lifecycle std::get would throw until all three have a branch for it.
        w.u8(kMemberTag);
        if (auto ok = std::get<Member>(lifecycle).membership.write(w); !ok)
            return fail(std::move(ok.error()));
    }
    // from_bytes applies the same cap, so a larger state would be saved and then refused at the
    // next load. Exactly kMaxSavedSize passes on both sides.
    if (w.size() > kMaxSavedSize) return fail(saved_state_too_large());
    return std::move(w).take();
}

Result<void> SavedState::check() const {
    if (const auto* pairing = std::get_if<Pairing>(&lifecycle))
        return is_reserved(pairing->generation) ? Result<void>(fail(reserved_generation()))
                                                : Result<void>();
    if (const auto* joining = std::get_if<Joining>(&lifecycle)) return check_joining(*joining);
    return std::get<Member>(lifecycle).membership.check();
}

// Gives the state to go on with and the generations to wipe. An unfinished pairing yields no
// state, just its generation to wipe; a joining device goes on unchanged. A member loses its
// commitment if may_give_up allows that at now.
Result<Loaded> SavedState::load(std::uint64_t now) const {
    if (const auto* pairing = std::get_if<Pairing>(&lifecycle))
        return Loaded{.state = std::nullopt, .wipe = {pairing->generation}};
    if (std::holds_alternative<Joining>(lifecycle)) return Loaded{.state = *this, .wipe = {}};

    const Membership& loaded = std::get<Member>(lifecycle).membership;
    Membership membership = loaded;
    if (membership.commitment && may_give_up(*membership.commitment, now))
        membership.drop_commitment();
    if (auto ok = membership.check(); !ok) return fail(std::move(ok.error()));
    // The wipe list is copied after the possible drop, so it shows retiring as the drop left it,
    // and before membership is moved away below.
    Loaded out{.state = std::nullopt, .wipe = membership.retiring};
    // The revision rises only when something changed: at revision 7 an untouched member comes back
    // as 7, a changed one as 8.
    if (membership == loaded) {
        out.state = *this;
    } else {
        out.state =
            SavedState{.lifecycle = Member{std::move(membership)}, .revision = revision + 1};
    }
    return out;
}

// ---- a joining device ----

Result<SavedState> SavedState::enrolling(Enrolment enrolment, std::uint64_t confirmed_at) {
    // These three are added by bound, set_up and challenged, which test their order; taking them
    // here would skip those tests.
    if (enrolment.binding || enrolment.setup || enrolment.challenge)
        return fail(Error::state("an admission saved for the first time is unfilled"));
    SavedState state{.lifecycle = Joining{.generation = 1,
                                          .enrolment = std::move(enrolment),
                                          .confirmed_at = confirmed_at,
                                          .checking = std::nullopt},
                     .revision = 1};
    if (auto ok = state.check(); !ok) return fail(std::move(ok.error()));
    return state;
}

Result<SavedState> SavedState::bound(crypto::Bytes binding) const {
    const auto* joining = std::get_if<Joining>(&lifecycle);
    if (!joining) return fail(not_joining());
    // The binding is set once. set_up matches the setup against it, so replacing it later could
    // leave a saved setup that was matched to a different binding.
    if (joining->enrolment.binding) return fail(Error::state("the binding is already saved"));
    Enrolment enrolment = joining->enrolment;
    enrolment.binding = std::move(binding);
    return with_enrolment(std::move(enrolment), joining->checking);
}

Result<SavedState> SavedState::set_up(
    pelu_admission::reconfigure_setup::ReconfigureSetup setup) const {
    const auto* joining = std::get_if<Joining>(&lifecycle);
    if (!joining) return fail(not_joining());
    const Enrolment& saved = joining->enrolment;
    if (!saved.binding) return fail(Error::state("a setup before the binding"));
    if (saved.setup) return fail(Error::state("the setup is already saved"));
    const pelu_admission::enrollee::ConfirmedEnrolleeAdmission confirmed(saved.admission);
    // The library's own words are not passed on: the person only needs to
    // know that the setup isn't the one confirmed.
    if (!confirmed.require_setup_matches(setup, *saved.binding))
        return fail(Error::state("the setup isn't the one this device confirmed"));
    // The copy is made and setup moved only after the match, which still reads both the saved
    // admission and setup.
    Enrolment enrolment = saved;
    enrolment.setup = std::move(setup);
    return with_enrolment(std::move(enrolment), joining->checking);
}

Result<SavedState> SavedState::challenged(const crypto::ByteArray<32>& challenge) const {
    const auto* joining = std::get_if<Joining>(&lifecycle);
    if (!joining) return fail(not_joining());
    if (!joining->enrolment.binding)
        return fail(Error::state("a redelivery request before the binding"));
    // A new challenge may replace an earlier one, but not while the checking slot is filled. The
    // nullopt passed below therefore never discards a saved delivery.
    if (joining->checking) return fail(Error::state("a saved delivery is still being checked"));
    Enrolment enrolment = joining->enrolment;
    enrolment.challenge = challenge;
    return with_enrolment(std::move(enrolment), std::nullopt);
}

Result<SavedState> SavedState::fence_delivery(Checking checking) const {
    const auto* joining = std::get_if<Joining>(&lifecycle);
    if (!joining) return fail(not_joining());
    // Storing the same delivery again succeeds, so the step can be repeated, though the result is
    // still one revision higher. A different delivery is refused while the slot is filled.
    if (joining->checking && *joining->checking != checking)
        return fail(Error::state("another delivery is still being checked"));
    return with_enrolment(joining->enrolment, std::move(checking));
}

Result<SavedState> SavedState::with_enrolment(Enrolment enrolment,
                                              std::optional<Checking> checking) const {
    const auto* joining = std::get_if<Joining>(&lifecycle);
    if (!joining) return fail(not_joining());
    // generation and confirmed_at carry over, so a step changes nothing but the enrolment, the
    // checking slot and the revision.
    return next_state(Joining{.generation = joining->generation,
                              .enrolment = std::move(enrolment),
                              .confirmed_at = joining->confirmed_at,
                              .checking = std::move(checking)},
                      revision);
}

// ---- becoming a member ----

namespace {

// A device's first membership, active at its newest head under the
// generation it reserved: no change under way, no evidence, fork or
// registration yet.
Membership newcomer(std::uint32_t generation, const HeadId& newest, const HeadId& live_room,
                    bool live_confirmed, history::History history, rooms::RoomList room_list,
                    rooms::RollbackSet rollback) {
    // The caller must rule out kLastGeneration first, because next_generation is one higher.
    // Generation 1 gives active 1 and next 2, which meets the rule in Membership::check that
    // numbers in use lie below next_generation.
    return Membership{
        .next_generation = generation + 1,
        .active_generation = generation,
        .active = newest,
        .newest = newest,
        .commitment = std::nullopt,
        .pending = std::nullopt,
        .live_room = live_room,
        .live_confirmed = live_confirmed,
        .history = std::move(history),
        .rooms = std::move(room_list),
        .rollback = std::move(rollback),
        .checking = std::nullopt,
        .fork = std::nullopt,
        .fork_proof = std::nullopt,
        .retiring = {},
        .registrations = {},
        .book = {},
    };
}

}  // namespace

Result<SavedState> SavedState::founded(const head::PublicHead& founding) const {
    const auto* pairing = std::get_if<Pairing>(&lifecycle);
    if (!pairing) return fail(Error::state("only an unfinished pairing can finish"));
    const std::uint32_t g = pairing->generation;
    if (g == kLastGeneration) return fail(Error::state("no generation numbers left"));
    const HeadId& id = founding.state_id();
    // A founder's history has no certificates and its room list holds one id. In Membership::check
    // the floor is then index 0 and 0 + 0 + 1 = 1 id is expected, with the active head and the
    // live room at index 0 too.
    auto history = history::History::create(id, std::nullopt, {});
    if (!history) return fail(std::move(history.error()));
    auto room_list = rooms::RoomList::verified({founding.state()}, id);
    if (!room_list) return fail(std::move(room_list.error()));
    return next_state(
        Member{newcomer(g, id, id, true, std::move(*history), std::move(*room_list), {})},
        revision);
}

Result<SavedState> SavedState::enrolled(history::History history, rooms::RoomList room_list,
                                        rooms::RollbackSet rollback) const {
    const auto* joining = std::get_if<Joining>(&lifecycle);
    // The delivery must have been stored by fence_delivery first. newcomer leaves the new member's
    // checking slot empty, so this step also clears it.
    if (!joining || !joining->checking)
        return fail(Error::state("only a joining device with its delivery saved"));
    if (room_list.ids().empty()) return fail(Error::state("an empty room list"));
    const std::uint32_t g = joining->generation;
    if (g == kLastGeneration) return fail(Error::state("no generation numbers left"));
    // Rebuilt from the anchor and the certificates, with the middle argument empty as in founded.
    // The anchor becomes the live room, not yet confirmed, and the newest head the active one:
    // with the anchor at index 0 and two certificates, live is index 0 and active index 2.
    auto floor = history::History::create(history.anchor(), std::nullopt, history.certificates());
    if (!floor) return fail(std::move(floor.error()));
    // Copied out before room_list is moved in the call below; the empty test above makes back()
    // valid.
    const HeadId newest = room_list.ids().back();
    return next_state(Member{newcomer(g, newest, history.anchor(), false, std::move(*floor),
                                      std::move(room_list), std::move(rollback))},
                      revision);
}

}  // namespace relvo_core::saved
