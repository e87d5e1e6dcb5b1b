// The relay's TLS connections (a unit of its own: Beast's TLS WebSocket is
// the slowest part of the relay to compile).
#include "session.hpp"

namespace relvo_relay {

void start_tls_session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
                       Admission admission) {
    session::start<true>(std::move(server), std::move(socket), from, admission);
}

}  // namespace relvo_relay
