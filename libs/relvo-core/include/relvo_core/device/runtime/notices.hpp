// The notices this device announces once it has taken up a head, made
// according to its push state.
#pragma once

#include <optional>

#include "relvo_core/device/runtime/public.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::device::runtime {

// None while the notices wait for a push identity, or while the push
// identity has no confirmed wake registration for the head's room;
// otherwise this device's notices for the head, its own signed. The errors
// of wakes::notice_ready and of signing.
Result<std::optional<notice::Notices>> notices_for(const PushState& push,
                                                   const saved::Membership& membership,
                                                   const head::PublicHead& head,
                                                   const member::Identity& identity);

}  // namespace relvo_core::device::runtime
