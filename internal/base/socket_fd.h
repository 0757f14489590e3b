// Sockets held in a UniqueFd on Windows, where a socket is not a C runtime
// descriptor and must be closed with closesocket.
#pragma once

namespace tq::detail {

// From now on the UniqueFd holding `socket` closes it as a socket.
void AdoptSocketFd(int socket);

}  // namespace tq::detail
