/*
 * Numbers each accepted call and keeps it in a bounded deque, from which waiting threads copy what
 * they have not seen. One mutex guards the changing state, and an accepted push, a wake and a
 * close each notify the waiters. A reader gets its starting cursor from subscribe and passes it to
 * each wait_from; since that copies and removes nothing, several readers can receive the same
 * call.
 */
#include "host/event_hub.h"

#include <algorithm>

namespace qorva {

EventHub::EventHub(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void EventHub::_trim_for_push() {
  // Calls a page already received are kept only for reconnects; they make room first.
  while (events_.size() >= capacity_ && !events_.empty() &&
         (subscribers_ > 0 || events_.front().id < undelivered_from_)) {
    // With a subscriber the oldest call goes even if undelivered; without one the loop stops at
    // the first undelivered call, and push then refuses.
    events_.pop_front();
  }
}

bool EventHub::push(std::string call, std::string* error) {
  if (call.find_first_of("\r\n") != std::string::npos) {
    if (error) *error = "a page call must be one line";
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      if (error) *error = "page channel closed";
      return false;
    }
    _trim_for_push();
    if (events_.size() >= capacity_) {
      if (error) *error = "page not connected and its queue is full";
      return false;
    }
    events_.push_back(Event{next_id_++, std::move(call)});
  }
  changed_.notify_all();
  return true;
}

uint64_t EventHub::subscribe(std::optional<uint64_t> last_id) {
  std::lock_guard lock(mutex_);
  ++subscribers_;
  uint64_t start = undelivered_from_;
  if (last_id && *last_id < next_id_) {
    uint64_t oldest = events_.empty() ? next_id_ : events_.front().id;
    // Ids in the queue have no gaps, so resuming needs the event after last_id still held: with 5
    // to 9 held, last_id 4 resumes at 5, while 3 falls back to the first undelivered id.
    if (*last_id + 1 >= oldest) start = *last_id + 1;
  }
  return start;
}

void EventHub::unsubscribe() {
  std::lock_guard lock(mutex_);
  if (subscribers_ > 0) --subscribers_;
}

std::vector<EventHub::Event> EventHub::wait_from(uint64_t& cursor,
                                                 std::chrono::milliseconds timeout, bool* closed,
                                                 const std::atomic<bool>* cancel) {
  std::unique_lock lock(mutex_);
  auto cancelled = [&] { return cancel && cancel->load(); };
  changed_.wait_for(lock, timeout, [&] { return closed_ || cancelled() || next_id_ > cursor; });
  if (closed) *closed = closed_;
  std::vector<Event> out;
  // Returning before the cursor moves leaves queued calls counted as undelivered.
  if (closed_ || cancelled()) return out;
  for (const Event& e : events_) {
    if (e.id >= cursor) out.push_back(e);
  }
  cursor = next_id_;
  undelivered_from_ = std::max(undelivered_from_, cursor);
  return out;
}

void EventHub::wake() {
  // Taken and let go so that a waiter between its check and its wait cannot miss the call.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

size_t EventHub::subscribers() const {
  std::lock_guard lock(mutex_);
  return subscribers_;
}

size_t EventHub::queued() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(next_id_ - undelivered_from_);
}

}  // namespace qorva
