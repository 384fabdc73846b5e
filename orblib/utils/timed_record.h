// A reusable record with a timestamp: the search's result building and the task runner
// reset and refill one instead of allocating a new one each time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orblib/time/timestamp.h"

namespace orblib {

template <class Owner, class Item>
struct TimedRecord {
  struct Payload {
    std::vector<Item> list;
    std::array<std::string, 3> texts;
    uint64_t timestamp_ms = 0;
  };
  std::weak_ptr<Owner> owner;
  Payload payload;
  uint64_t counter = 0;
};

// Empties the list and the texts (keeping their storage), stamps the current time, clears
// the owner link and the counter.
template <class Owner, class Item>
void reset_timed_record(TimedRecord<Owner, Item>& r) {
  r.payload.list.clear();
  for (auto& t : r.payload.texts) t.clear();
  r.payload.timestamp_ms = timestamp_ms_now();
  r.owner.reset();
  r.counter = 0;
}

}  // namespace orblib
