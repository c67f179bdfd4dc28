/*
 * Holds the platform layer's messages as compile-time constants, each pairing a name with its
 * English text. Code passes a constant to LoadResString, or to LoadResFormat when the text has %s
 * or %d placeholders. The arguments are given in placeholder order, so changing the number, order
 * or kind of placeholders in a text means changing the calls that use it as well.
 */
#pragma once

#include "ovry/rtl/ResourceString.h"

namespace ovry {

// Messages of the platform layer (socket stack, bindings, status texts).
inline constexpr TResourceString RSConnectionClosedGracefully{"RSConnectionClosedGracefully",
                                                             "Connection Closed Gracefully."};
// The address (or "any address"), the port, and the system's reason.
inline constexpr TResourceString RSCouldNotBindSocket{"RSCouldNotBindSocket",
                                                     "Could not bind socket to %s port %d (%s)"};
inline constexpr TResourceString RSInvalidPortRange{"RSInvalidPortRange", "Invalid Port Range (%d - %d)"};
inline constexpr TResourceString RSCannotBindRange{"RSCannotBindRange", "Can not bind in port range (%d - %d)"};
inline constexpr TResourceString RSCannotSetIPVersionWhenConnected{"RSCannotSetIPVersionWhenConnected",
                                                                  "Cannot change IPVersion when connected"};
inline constexpr TResourceString RSIPVersionUnsupported{"RSIPVersionUnsupported",
                                                       "The requested IPVersion / Address family is not supported."};
// TOvStack::WriteChecksum fills this with the offset of the checksum field, its size of 2 and the
// size of the buffer, in that order.
inline constexpr TResourceString RSByteRangeError{"RSByteRangeError",
                                                 "Byte range out of bounds (index %d, count %d, length %d)."};
// Takes the rejected text just as the caller of IPv6ToOvIPv6Address passed it.
inline constexpr TResourceString RSInvalidIPv6Address{"RSInvalidIPv6Address", "Invalid IPv6 address: %s"};
inline constexpr TResourceString RSOnlyOneAntiFreeze{"RSOnlyOneAntiFreeze", "Only one AntiFreeze can exist."};
inline constexpr TResourceString RSStatusResolving{"RSStatusResolving", "Resolving hostname %s."};
inline constexpr TResourceString RSStatusConnecting{"RSStatusConnecting", "Connecting to %s."};
inline constexpr TResourceString RSStatusConnected{"RSStatusConnected", "Connected."};
inline constexpr TResourceString RSStatusDisconnecting{"RSStatusDisconnecting", "Disconnecting."};
inline constexpr TResourceString RSStatusDisconnected{"RSStatusDisconnected", "Not connected."};

}  // namespace ovry
