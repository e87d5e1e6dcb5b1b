/*
 * Plays a device joining a group, with both ends in one process and frames handed straight from
 * one to the other. Join runs the regular host against a NewDevice: propose exchanges the hello
 * and the proposal, and admit goes on through both confirmations to the handover. Member is a host
 * end worked by hand, which seals admission and setup frames whose contents the caller picks. It
 * must be connected before it can seal or open anything. Set-up failures throw.
 */
#include "join_fixture.hpp"

namespace relvo_core::test::join_fixture {

const cs::ChildPublicState& head() {
    return fx::group().heads[kHead].state();
}

std::vector<member::KeyBytes> head_members() {
    std::vector<member::KeyBytes> out;
    for (auto m : fx::group().heads[kHead].members) out.push_back(fx::group().key(m));
    return out;
}

std::vector<member::KeyBytes> signers() {
    return {fx::group().key(0), fx::group().key(1)};
}

ve_capsule::capsule::PublicKey capsule_key(std::uint8_t fill) {
    crypto::Bytes secret(32, fill);
    return must_capsule(ve_capsule::capsule::PrivateKey::from_secret(secret)).public_key();
}

// The capsule key is filled in just for an agent host that asks for one. Any other kind leaves it
// empty, even when with_capsule_key is true.
join::Intro intro_of(const Device& device, names::DeviceKind kind, std::string name,
                     bool with_capsule_key) {
    join::Intro intro{.device_key = device.member.public_(),
                      .kind = kind,
                      .recovery = device.descriptor,
                      .name = std::move(name),
                      .capsule_key = std::nullopt};
    if (kind == names::DeviceKind::AgentHost && with_capsule_key) intro.capsule_key = capsule_key();
    return intro;
}

std::vector<crypto::Bytes> frames(const join::Step& step) {
    return as<join::Send>(step).frames;
}

// The joiner's intro is read from device and its creation draws on rng, so both members have to be
// initialised before joiner.
NewDevice::NewDevice(std::uint64_t seed, names::DeviceKind kind, std::string name,
                     bool with_capsule_key)
    : device(make_device(seed)),
      joiner(join::Joiner::create(intro_of(device, kind, std::move(name), with_capsule_key), rng)) {
}

Result<join::Step> NewDevice::receive(crypto::ByteView frame) {
    return joiner.receive(frame, kNow, device.member, rng);
}

// Tells the joiner that its current saved state has been written, quoting that state's own
// revision. A saved state must be present.
Result<join::Step> NewDevice::written() {
    return joiner.saved(joiner.saved_state()->revision, device.member);
}

// Acknowledges one Save after another until the joiner gives some other step, which is returned.
// Each state is kept in saves before it is acknowledged, so the list holds them in the order they
// were asked for.
join::Step NewDevice::run(join::Step step) {
    while (std::holds_alternative<join::Save>(step)) {
        saves.push_back(std::get<join::Save>(step).state);
        step = must(written());
    }
    return step;
}

Join::Join(names::DeviceKind kind, std::uint64_t seed, const member::KeyBytes& member)
    : host(join::Host::create(member, rng)), device(seed, kind) {}

// The hello goes to the device and its answers go back to the host, which can then propose. The
// device's replies to the proposal are delivered too, so both ends are ready to confirm on return.
// The from member must be set beforehand.
void Join::propose() {
    const auto answers = frames(must(device.receive(host.hello())));
    for (const auto& f : answers) must_ok(host.receive(f));
    proposal = must(host.propose(*from, kept, chosen));
    for (const auto& f : frames(must(device.receive(proposal.frame)))) must_ok(host.receive(f));
}

join::Admitted Join::admit() {
    propose();
    // The device may ask for saves before it sends, and frames accepts nothing but a Send, so run
    // has to clear the saves first.
    const auto sent = frames(device.run(must(device.joiner.confirm(kNow))));
    for (const auto& f : sent) must_ok(host.receive(f));
    // The host confirms after it has received the device's confirmation. If admitted still holds
    // no handover then, the set-up has failed.
    host.confirm();
    auto handover = must(host.admitted());
    if (!handover) throw std::runtime_error("set-up failed: not admitted");
    // The handover is delivered for its effect on the device, including any saves it asks for. The
    // step that follows is dropped.
    device.run(must(device.receive(handover->frame)));
    return std::move(handover->admitted);
}

void Join::must_ok(const Result<void>& r) {
    if (!r) throw std::runtime_error("set-up failed: " + r.error().debug_string());
}

crypto::Bytes Member::hello() const {
    return join::Hello{.nonce = nonce, .channel_key = channel_key, .device_key = device_key}
        .to_bytes();
}

// Reads the peer's channel key from the frame after its first two bytes, then opens the channel in
// the host role. The key pair is moved into the channel and keys is emptied, so this can be done
// once for each Member.
void Member::connect(crypto::ByteView frame) {
    peer_channel_key = must(channel::channel_key(frame.subspan(2)));
    channel.emplace(
        must(channel::Channel::create(std::move(*keys), peer_channel_key, channel::Role::Host)));
    keys.reset();
}

crypto::Bytes Member::seal(crypto::ByteView plain) {
    return must(channel->seal(plain));
}

crypto::Bytes Member::open(crypto::ByteView frame) {
    const auto plain = must(channel->open(frame));
    // The plaintext is copied out because plain, which owns it, ends with this function.
    return crypto::Bytes(plain.view().begin(), plain.view().end());
}

// Builds a change from the current head in which members 0 and 1 contribute, whichever members are
// kept.
setup::ReconfigureSetup Member::setup_for(const member::KeyBytes& joining,
                                          crypto::ByteView descriptor,
                                          std::vector<member::KeyBytes> kept) {
    return must(setup::build(
        head(), setup::Change{.staying = std::move(kept),
                              .contributors = signers(),
                              .joining = joining,
                              .recovery = crypto::Bytes(descriptor.begin(), descriptor.end())}));
}

// Passing host_channel makes the admission name that channel key instead of this member's own. The
// frame is still sealed on the real channel.
crypto::Bytes Member::admission(const setup::ReconfigureSetup& setup,
                                std::optional<channel::ChannelKey> host_channel) {
    const auto group_key = must(head::group_key(head()));
    return admission_frame(must_admission(
        join::EnrolleeAdmission::for_setup(host_channel.value_or(channel_key), peer_channel_key,
                                           setup, group_key, head().group_epoch(), nonce)));
}

// The body is the member nonce followed directly by the encoded admission. The join message wraps
// both before sealing.
crypto::Bytes Member::admission_frame(const join::EnrolleeAdmission& admission) {
    crypto::Bytes body(member_nonce.begin(), member_nonce.end());
    const auto encoded = must_admission(admission.encode());
    body.insert(body.end(), encoded.begin(), encoded.end());
    return seal(join::join_message(join::JoinFrameKind::Admission, body));
}

// The setup is taken by value, so the binding signature goes into a copy. It has to be in place
// before the digest encoding is made.
crypto::Bytes Member::setup_frame(setup::ReconfigureSetup setup, crypto::ByteView binding) {
    setup.enrollee_binding_signature = crypto::Bytes(binding.begin(), binding.end());
    return seal(join::join_message(join::JoinFrameKind::Setup,
                                   must_admission(setup.digest_encoding(head().group_epoch()))));
}

}  // namespace relvo_core::test::join_fixture
