#pragma once
// What one connection to the page server may cost, and how many of each kind may be open.
#include <chrono>
#include <cstddef>

namespace qorva {

struct ConnectionLimits {
  // From the moment a connection may send a request to the last byte of the request and of a
  // file's answer; again for a command's answer. A peer that trickles its bytes is cut off then.
  std::chrono::milliseconds request_time{10000};
  // The request line and headers of one request.
  size_t head_bytes = 64 * 1024;
  // Connections waiting for a request that never showed the token: anyone may open them, so a
  // new one pushes out the oldest (a request that has come is read first, never pushed out).
  size_t open_requests = 64;
  // The same for connections that showed the token (a browser keeps a few open between the
  // page's requests); only such a connection pushes another out.
  size_t trusted_requests = 16;
  // One page keeps one stream; a reload opens the next before the last one ends. A new stream
  // pushes the oldest out.
  size_t event_streams = 8;
  // Requests being answered at once (commands and streams among them), one thread each.
  size_t connections = 256;
};

}  // namespace qorva
