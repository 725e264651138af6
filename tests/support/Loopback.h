// Loopback ports for tests, from any thread. Includes no system socket
// header, so that a test program built on the platform's Winsock names may
// use it.
#pragma once

#include <cstdint>

// A port on 127.0.0.1 (host order) that the system handed out and that is
// free again, for a server or a refusal that the test places there itself.
// 0 when no socket could be bound.
std::uint16_t FreeLoopbackPort();
