/*
 * Keeps one record per open connection behind a single mutex and enforces the two limits on it.
 * admit adds a record and returns an Entry; the connection's thread reports its phase and body
 * size through that Entry, and destroying it removes the record. The totals counted and bodyBytes
 * mirror the records and change under the same lock. Entries share ownership of the state, so they
 * stay usable after the OpenConnections object is gone.
 */
#include "TarnwickServer/OpenConnections.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace tarnwick {

struct OpenConnections::State {
  struct Record {
    Watch watch;
    ConnectionPhase phase = ConnectionPhase::Head;
    bool counted = true;
    bool closedToMakeRoom = false;
    size_t bodyBytes = 0;
  };

  State(size_t maxConnections, size_t maxBodyBytes) : maxConnections(maxConnections), maxBodyBytes(maxBodyBytes) {}

  const size_t maxConnections;
  const size_t maxBodyBytes;
  mutable std::mutex mutex;
  mutable std::condition_variable emptied;
  std::map<uint64_t, Record> records;  // by number: oldest first
  uint64_t nextNumber = 0;
  size_t counted = 0;
  size_t bodyBytes = 0;

  // Takes a record out of the count at most once, so makeRoom and the later Entry destructor can
  // both call it without lowering the count twice.
  void uncount(Record& record) {
    if (!record.counted) return;
    record.counted = false;
    --counted;
  }

  // Under the lock, at the cap: leaves out of the count the connections
  // whose browser has gone while they wait for their answer, else closes
  // the oldest one still reading its head. Whether there is room now.
  bool makeRoom() {
    // Runs the callback under the lock, so the connection cannot leave its Answer phase meanwhile.
    // A callback that called back into this list would deadlock.
    for (auto& [number, record] : records)
      if (record.counted && record.phase == ConnectionPhase::Answer && record.watch.browserGone &&
          record.watch.browserGone())
        uncount(record);
    // The records left out stay in the list until their entries end, so open() can exceed the cap:
    // with 256 counted and 3 browsers gone, counted drops to 253 while 256 records remain.
    if (counted < maxConnections) return true;
    for (auto& [number, record] : records) {
      // A record already closed here is no longer counted, so the next call moves on to another
      // connection.
      if (!record.counted || record.phase != ConnectionPhase::Head) continue;
      uncount(record);
      record.closedToMakeRoom = true;
      if (record.watch.closeNow) record.watch.closeNow();
      return true;
    }
    return false;
  }
};

OpenConnections::OpenConnections(size_t maxConnections, size_t maxBodyBytes)
    : state_(std::make_shared<State>(maxConnections, maxBodyBytes)) {}

std::unique_ptr<OpenConnections::Entry> OpenConnections::admit(Watch watch) {
  std::lock_guard lock(state_->mutex);
  if (state_->counted >= state_->maxConnections && !state_->makeRoom()) return nullptr;
  const uint64_t number = state_->nextNumber++;
  state_->records.emplace(number, State::Record{std::move(watch)});
  ++state_->counted;
  return std::make_unique<Entry>(state_, number);
}

size_t OpenConnections::counted() const {
  std::lock_guard lock(state_->mutex);
  return state_->counted;
}

size_t OpenConnections::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

size_t OpenConnections::heldBodyBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bodyBytes;
}

bool OpenConnections::waitForNone(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->emptied.wait_for(lock, timeout, [&] { return state_->records.empty(); });
}

OpenConnections::Entry::Entry(std::shared_ptr<State> state, uint64_t number)
    : state_(std::move(state)), number_(number) {}

OpenConnections::Entry::~Entry() {
  std::lock_guard lock(state_->mutex);
  // The record is still there, since nothing but this destructor erases one.
  const auto found = state_->records.find(number_);
  state_->uncount(found->second);
  state_->bodyBytes -= found->second.bodyBytes;
  state_->records.erase(found);
  if (state_->records.empty()) state_->emptied.notify_all();
}

bool OpenConnections::Entry::enter(ConnectionPhase phase) {
  std::lock_guard lock(state_->mutex);
  State::Record& record = state_->records.at(number_);
  record.phase = phase;
  if (phase == ConnectionPhase::Reply) {
    state_->bodyBytes -= record.bodyBytes;
    record.bodyBytes = 0;
  }
  // The thread of a connection closed by makeRoom learns of it here, on its next change of phase.
  return !record.closedToMakeRoom;
}

bool OpenConnections::Entry::holdBody(size_t bytes) {
  std::lock_guard lock(state_->mutex);
  State::Record& record = state_->records.at(number_);
  // The new size replaces what this connection held before, so its old bytes are taken out first.
  // Comparing with the remainder instead of adding up avoids overflow: with a bound of 64 and 60
  // held by others, 4 fits and 5 is refused.
  const size_t others = state_->bodyBytes - record.bodyBytes;
  if (bytes > state_->maxBodyBytes - others) return false;
  state_->bodyBytes = others + bytes;
  record.bodyBytes = bytes;
  return true;
}

}  // namespace tarnwick
