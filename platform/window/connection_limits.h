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
  // Connections neither running a command nor carrying an events stream: anyone may open
  // them, so a new one pushes the oldest out.
  size_t open_requests = 64;
  // One page keeps one stream; a reload opens the next before the last one ends. A new stream
  // pushes the oldest out.
  size_t event_streams = 8;
  // Every kind together, one thread each.
  size_t connections = 256;
};

}  // namespace qorva
