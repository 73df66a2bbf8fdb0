#pragma once
// The calls into the page, in order, for the Server-Sent-Events channel: each the JSON text of
// one call, on one line. While no page is connected the calls wait in a bounded queue; a page
// that connects gets them first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorva {

class EventHub {
 public:
  struct Event {
    uint64_t id;
    std::string call;
  };

  explicit EventHub(size_t capacity = 1024);

  // Queues one call. False when it is not one line (an event's data line holds it), when no page
  // is connected and the queue is full, or after close().
  bool push(std::string call, std::string* error = nullptr);

  // A page connects. last_id is the SSE Last-Event-ID of a reconnect: it resumes after that
  // event when still held; a new page starts at the first call no page has received.
  uint64_t subscribe(std::optional<uint64_t> last_id);
  void unsubscribe();

  // Waits until there are events from `cursor` on, the timeout passes or the hub closes.
  // Returns them and moves the cursor past them; *closed tells a closed hub. When *cancel
  // turns true (and wake() is called), it returns at once with nothing, the cursor unmoved.
  std::vector<Event> wait_from(uint64_t& cursor, std::chrono::milliseconds timeout, bool* closed,
                               const std::atomic<bool>* cancel = nullptr);

  // Makes every waiter look at its cancel flag again.
  void wake();

  // Wakes every waiter for good (server shutdown).
  void close();

  size_t subscribers() const;
  size_t queued() const;  // calls no page has received yet

 private:
  void _trim_for_push();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  uint64_t next_id_ = 1;
  uint64_t undelivered_from_ = 1;
  size_t subscribers_ = 0;
  bool closed_ = false;
};

}  // namespace qorva
