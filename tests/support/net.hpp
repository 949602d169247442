// Loopback sockets for tests: free ports, probes and raw connections.
#pragma once

namespace zelvorn::testing {

// A port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();
// A TCP socket connected to 127.0.0.1:`port`, or -1 when refused.
int connect_loopback(int port);
// Whether something accepts connections on 127.0.0.1:`port`.
bool port_accepts(int port);
// A socket listening on a fresh port of 127.0.0.1, which is stored in `port`.
int listen_loopback(int& port);

}  // namespace zelvorn::testing
