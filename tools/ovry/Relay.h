#pragma once

#include <cstdint>
#include <memory>

namespace ovry {
class IOvTextEncoding;
class TOvIOHandler;
}  // namespace ovry

namespace ovry::tool {

// Lines travel as 8-bit text, which holds any byte as one character: what the peer sends is
// printed byte for byte, and what standard input holds is sent byte for byte.
const std::shared_ptr<IOvTextEncoding>& RawBytes();

// Sends standard input line by line over AHandler (whose socket is ASocket) and prints every
// line the peer sends, until the peer closes; at the end of standard input the sending side of
// the socket is shut down (over TLS: close_notify is sent). Raises EOvReadTimeout when neither side has anything for
// AReadTimeout ms (> 0; otherwise no limit), and what the handler raises.
void RelayStandardIO(TOvIOHandler& AHandler, int ASocket, int32_t AReadTimeout);

}  // namespace ovry::tool
