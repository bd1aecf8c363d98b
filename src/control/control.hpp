#pragma once

// The local control server's state: created empty at start; the server, its token and the replies
// it waits for arrive with the control server.

namespace velmara {

struct Control {};

} // namespace velmara
