// Handle: what node start-up returns and the HTTP API keeps for the life of
// the process, shared by all its request handlers.
#pragma once

#include <cstddef>
#include <memory>

#include "node/event.h"
#include "node/queue.h"
#include "node/view.h"
#include "store/store.h"

namespace qvl::node {

// Capacity of the event queue and of the timer queue.
inline constexpr size_t kEventQueueCapacity = 10'000;

using EventQueue = BoundedQueue<Event>;

struct Handle {
  // The data directory, for reading files only.
  store::Store store;
  // The sending side of the consensus loop's event queue. `send` waits for
  // room and fails only once the loop has ended and closed the queue.
  std::shared_ptr<EventQueue> events;
  // The view the consensus loop publishes into.
  std::shared_ptr<SharedView> view;
};

}  // namespace qvl::node
