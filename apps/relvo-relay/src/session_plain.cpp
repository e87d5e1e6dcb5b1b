// The relay's plain WebSocket connections (test builds' --plain only).
#include "session.hpp"

namespace relvo_relay {

void start_plain_session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
                         Admission admission) {
    session::start<false>(std::move(server), std::move(socket), from, admission);
}

}  // namespace relvo_relay
