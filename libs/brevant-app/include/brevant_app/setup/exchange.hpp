// The exchanges of setup on the helper's setup socket, each run off the
// main thread with the attempt's session: the first reply after the hello,
// filing the approval key, and the sign-in to 1Password. What each comes
// to is an outcome the flow applies; every failure, the socket's included,
// is one of them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brevant_app/helper/sockets.hpp"
#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/keys/key_store.hpp"
#include "brevant_app/setup/flow.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::setup {

inline constexpr char kPairFirst[] = "Pair this Mac first.";
inline constexpr char kUnexpectedReply[] = "Brevant's helper sent something unexpected.";

// The approval key's public key, made afresh, or the text of why it
// couldn't be made.
using ApprovalKeySource = std::function<std::expected<crypto::ByteArray<33>, std::string>()>;

// The source that makes the approval key in `store`; both must outlive it.
ApprovalKeySource approval_key_source(keys::KeyStore& store, keys::Authenticator& authenticator);

// The failure a reply stands for where it wasn't the one expected: the
// helper's refusal with its text (and its code), or any other known reply.
SetupFailure reply_failure(const helper::SetupSession::Reply& reply);

// The helper's answer to the hello: an account to ask for, or, once the
// approval key is filed, pairing (approvals on for a key-only attempt).
SetupFlow::Outcome first_exchange(helper::SetupSession& session, bool key_only, const ApprovalKeySource& key);

// The approval key filed with the helper: nothing, or the failure.
std::optional<SetupFailure> file_approval_key(helper::SetupSession& session, const ApprovalKeySource& key);

// The sign-in written as one frame of the four texts. The caller's Secret
// Key and password are emptied and their buffers zeroed first, and every
// copy is zeroed once the write was tried. The socket's failure.
std::expected<void, helper::HelperSocket::Failure> send_account(helper::SetupSession& session,
                                                                std::string_view address, std::string_view email,
                                                                std::string& secret_key, std::string& password);

// The helper's answer to the sign-in: pairing once the account is added
// and the key filed, or ask again.
SetupFlow::Outcome account_exchange(helper::SetupSession& session, const ApprovalKeySource& key);

}  // namespace brevant_app::setup
