// A private network namespace for tests: lo up with TEST-NET addresses on
// it, so tests can serve on well-known ports and on addresses the agent's
// policy counts as public, without touching the machine's own network.
#pragma once

#include <optional>
#include <string>

namespace korvel::testing {

inline constexpr const char* kTestNetV4 = "198.51.100.7";
inline constexpr const char* kTestNetV6 = "2001:db8::7";

// Moves the process into a new network namespace (inside a new user
// namespace when not root) with lo up and the addresses above on it. Call
// before any thread starts. Returns the reason on failure.
std::optional<std::string> EnterPrivateNetwork();

}  // namespace korvel::testing
