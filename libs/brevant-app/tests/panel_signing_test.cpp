// The panel model signing the person's decisions, over fakes: only bytes
// the current state offers, each of the kind its place says, are signed;
// and commands the helper would refuse for their length are not sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "panel_model_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "relvo_mac/local/local.hpp"

namespace brevant_app::panel::test {
namespace {

using Kind = PanelConnection::Kind;
namespace host = relvo_core::host;

crypto::ByteArray<32> filled(std::uint8_t b) {
    crypto::ByteArray<32> a{};
    a.fill(b);
    return a;
}

host::AskReference reference(std::uint64_t ask) {
    host::AskReference r;
    r.stamp.loop.fill(0x5c);
    r.stamp.transport = 3;
    r.ask = ask;
    return r;
}

view::Ask ask_of(std::uint64_t id, std::string reason, const host::AskReference& receipt, crypto::ByteView message) {
    return view::Ask{id, std::move(reason), crypto::to_hex(receipt.to_bytes()), crypto::to_hex(message), std::nullopt};
}

const crypto::ByteArray<16> kReadReceipt = [] {
    crypto::ByteArray<16> r{};
    r.fill(0x16);
    return r;
}();

view::LocalReadView read_of(std::string decline) {
    view::LocalReadView read;
    read.receipt = crypto::to_hex(kReadReceipt);
    read.program = "/usr/bin/agent";
    read.folder = "/home/kim";
    read.decline = std::move(decline);
    return read;
}

class PanelSigningTest : public PanelModelTest {
protected:
    void SetUp() override {
        PanelModelTest::SetUp();
        const auto made = keys::ApprovalKey(keys, authenticator).make().value();
        public_key.assign(made.begin(), made.end());
        change = ask_of(1, "approveChange", reference(1), host::approval_message(reference(1), filled(1)));
        request = ask_of(2, "approveRequest", reference(2), host::approval_message(reference(2), filled(2)));
        GroupView v = with_screen();
        v.asks = {change, request};
        model->apply(v, 1);
        mark();
    }

    // Signs `message` and hands the signature to `then`; the signature, if
    // any came.
    std::optional<crypto::Bytes> sign(std::string_view message,
                                      std::function<void(crypto::Bytes)> then = [](crypto::Bytes) {}) {
        std::optional<crypto::Bytes> got;
        model->sign_and_send(message, "approve the change", [&got, then](crypto::Bytes signature) {
            got = signature;
            then(std::move(signature));
        });
        loop.run_posted();
        return got;
    }

    crypto::Bytes public_key;
    view::Ask change, request;
};

TEST_F(PanelSigningTest, AnAsksMessageIsSignedAndApprovedWithItsReceipt) {
    const auto signature = sign(request.message, [&](crypto::Bytes s) { model->approve(request, s); });
    ASSERT_TRUE(signature);
    EXPECT_TRUE(host::signed_by(public_key, *crypto::from_hex(request.message), *signature));
    EXPECT_EQ(authenticator.prompts(), 1u);
    EXPECT_EQ(authenticator.reasons(), std::vector<std::string>{"approve the change"});
    const auto receipt = reference(2).to_bytes();
    const std::vector<crypto::ByteView> parts{receipt, *signature};
    EXPECT_EQ(sent(), std::vector<std::string>{crypto::to_hex(*helper::frames::frame(0x11, parts))});
    EXPECT_FALSE(model->signing());
}

TEST_F(PanelSigningTest, OnlyBytesTheStateOffersAreSigned) {
    // A confirm whose message is a local read's decline message for its
    // receipt's first 16 bytes, an ask whose message names another receipt,
    // and a decline that the shown read doesn't carry.
    const auto receipt = reference(7).to_bytes();
    crypto::ByteArray<16> first{};
    std::copy_n(receipt.begin(), 16, first.begin());
    const auto declined_as_confirm = host::local_decline_message(first, filled(7));
    const auto elsewhere = host::approval_message(reference(9), filled(8));
    const auto decline = host::local_decline_message(kReadReceipt, filled(6));
    const auto other_decline = host::local_decline_message(kReadReceipt, filled(5));

    GroupView v = with_screen();
    v.asks = {change, ask_of(8, "approveChange", reference(8), elsewhere)};
    v.confirm = view::Confirm{crypto::to_hex(receipt), crypto::to_hex(declined_as_confirm)};
    model->apply(v, 1);
    model->set_request(local::LocalReads::Shown{read_of(crypto::to_hex(decline)), false});
    mark();

    for (const auto& message : {crypto::to_hex(declined_as_confirm), crypto::to_hex(elsewhere),
                                crypto::to_hex(other_decline), std::string("not hexadecimal"), std::string()}) {
        EXPECT_FALSE(sign(message)) << message;
        EXPECT_FALSE(model->signing());
    }
    EXPECT_EQ(authenticator.prompts(), 0u);
    EXPECT_TRUE(sent().empty());

    // What the state does offer: the shown read's own decline.
    const auto signature = sign(crypto::to_hex(decline), [&](crypto::Bytes s) { model->decline_local(model->request()->read, s); });
    ASSERT_TRUE(signature);
    EXPECT_TRUE(host::signed_by(public_key, decline, *signature));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].starts_with("33" "00000010" + crypto::to_hex(kReadReceipt))) << frames[0];
}

TEST_F(PanelSigningTest, TheEmojiConfirmationIsSignedAndSentWithItsReceipt) {
    const auto digest = host::emoji_digest(std::vector<std::string>{"🐶", "🍎", "🚲"});
    const auto message = host::approval_message(reference(11), digest);
    GroupView v;
    v.stage = view::stage::Emoji{{"🐶", "🍎", "🚲"}};
    v.confirm = view::Confirm{crypto::to_hex(reference(11).to_bytes()), crypto::to_hex(message)};
    model->apply(v, 1);
    mark();
    const auto signature =
        sign(v.confirm->message, [&](crypto::Bytes s) { model->confirm(*model->view()->confirm, s); });
    ASSERT_TRUE(signature);
    EXPECT_TRUE(host::signed_by(public_key, message, *signature));
    const auto receipt = reference(11).to_bytes();
    const std::vector<crypto::ByteView> parts{receipt, *signature};
    EXPECT_EQ(sent(), std::vector<std::string>{crypto::to_hex(*helper::frames::frame(0x13, parts))});
}

// The helper's own registry of local reads takes the model's decline: the
// read it shows settles as declined.
TEST_F(PanelSigningTest, TheHelperTakesTheDeclineOfARealRead) {
    namespace registry_of = relvo_mac::local;
    auto registry = registry_of::Local::create([] {}, [] { return std::uint64_t{1'800'000'000}; });
    registry->present(0, true);
    auto offered = registry->offer(
        {"/usr/bin/agent", "/home/kim", relvo_core::action::Read{relvo_core::action::Read::Reference{"op://Private/Login/password"}}},
        "/usr/local/libexec/relvo/op", {"read", "op://Private/Login/password"}, 1'800'000'060);
    ASSERT_TRUE(offered);
    nlohmann::json document = {{"asks", nlohmann::json::array()}, {"approvalKey", true},
                               {"local", registry->view().second}};
    const auto decoded = GroupView::decode(document.dump());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    ASSERT_TRUE(decoded->local && decoded->local->decline);
    model->set_request(local::LocalReads::Shown{*decoded->local, false});
    mark();

    ASSERT_TRUE(sign(*decoded->local->decline,
                     [&](crypto::Bytes s) { model->decline_local(model->request()->read, s); }));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    const auto bytes = *crypto::from_hex(frames[0]);
    const auto frame = helper::frames::read(bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 0x33);
    ASSERT_EQ(frame->parts.size(), 2u);
    registry_of::Receipt receipt{};
    ASSERT_EQ(frame->parts[0].size(), receipt.size());
    std::copy(frame->parts[0].begin(), frame->parts[0].end(), receipt.begin());
    crypto::ByteArray<33> filed{};
    std::copy(public_key.begin(), public_key.end(), filed.begin());

    // Under another key the helper lets it be; under the filed key the read
    // is declined (its registry changes, and the read's result is left for
    // the request to claim as a decline).
    auto other = filed;
    other[5] ^= 1;
    const auto before = registry->view().first;
    registry->decline(0, receipt, frame->parts[1], other);
    EXPECT_EQ(registry->view().first, before);
    registry->decline(0, receipt, frame->parts[1], filed);
    EXPECT_EQ(registry->view().first, before + 1);
    EXPECT_EQ(offered->take(), std::nullopt);
}

// The helper takes an ask back while the person is asked to confirm it:
// the confirmation is withdrawn, and whatever they answer nothing is signed
// or sent for it. Another ask leaving withdraws nothing.
TEST_F(PanelSigningTest, AnAskThatLeavesTheViewIsWithdrawnAndNothingIsSent) {
    std::optional<crypto::Bytes> got;
    model->sign_and_send(request.message, "approve the request", [&](crypto::Bytes s) {
        got = s;
        model->approve(request, s);
    });
    GroupView v = with_screen();
    v.asks = {request};
    model->apply(v, 1);
    EXPECT_TRUE(authenticator.withdrawn().empty());
    v.asks = {change};
    model->apply(v, 1);
    EXPECT_EQ(authenticator.withdrawn(), std::vector<std::string>{"approve the request"});
    // The person answered all the same.
    loop.run_posted();
    EXPECT_FALSE(got);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(model->signing());
    EXPECT_FALSE(model->problem());

    // The next signing is its own.
    ASSERT_TRUE(sign(change.message, [&](crypto::Bytes s) { model->approve(change, s); }));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(authenticator.withdrawn().size(), 1u);
}

TEST_F(PanelSigningTest, OneSignatureAtATimeAndACancelIsNoProblem) {
    int called = 0;
    model->sign_and_send(change.message, "approve", [&](crypto::Bytes) { ++called; });
    model->sign_and_send(change.message, "approve", [&](crypto::Bytes) { ++called; });
    EXPECT_TRUE(model->signing());
    loop.run_posted();
    EXPECT_EQ(called, 1);
    EXPECT_EQ(authenticator.prompts(), 1u);

    authenticator.answer_next(std::unexpected(keys::AuthError::cancelled()));
    EXPECT_FALSE(sign(change.message, [&](crypto::Bytes s) { model->approve(change, s); }));
    EXPECT_FALSE(model->problem());
    EXPECT_TRUE(sent().empty());

    // A failure that isn't a cancel is shown, and cleared by the next try.
    authenticator.answer_next(std::unexpected(keys::AuthError::failed("Authentication failure")));
    EXPECT_FALSE(sign(change.message));
    EXPECT_EQ(model->problem(), std::optional<std::string>("Authentication failure"));
    EXPECT_TRUE(sign(change.message));
    EXPECT_FALSE(model->problem());
}

TEST_F(PanelSigningTest, CommandsTheHelperWouldRefuseForTheirLengthArentSent) {
    const std::string key = "02" + std::string(64, 'a');
    EXPECT_TRUE(model->rename(key, std::string(4054, 'n')));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 2u * 4096);

    EXPECT_FALSE(model->rename(key, std::string(4055, 'n')));
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(fake.current()->cancelled);
    EXPECT_EQ(fake.links.size(), 1u);
    EXPECT_TRUE(model->view());

    // 110 keys of 33 bytes fit; 111 don't.
    std::set<std::string> removing;
    for (int i = 0; removing.size() < 111; ++i) removing.insert(crypto::to_hex(crypto::Bytes(33, static_cast<std::uint8_t>(i))));
    model->set_removing(removing);
    EXPECT_FALSE(model->choose());
    EXPECT_TRUE(sent().empty());
    removing.erase(removing.begin());
    model->set_removing(removing);
    EXPECT_TRUE(model->choose());
    EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace brevant_app::panel::test
