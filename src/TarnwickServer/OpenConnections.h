// The browser connections open at once, oldest first, what each is doing,
// and the request bodies they hold. The list keeps two bounds:
//  - Connections: at the cap, a new connection is let in by leaving out of
//    the count every connection whose browser has gone while it waits for
//    its answer, else by closing the oldest connection that has not sent a
//    whole request head yet; only when neither makes room is it turned
//    away. So silent sockets, however many are reopened, never keep the
//    player out.
//  - Bodies: the bytes of request bodies (and of the forms decoded from
//    them) held by all connections together; a body is read only while
//    they stay within the bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwick {

// Browser connections served at once.
inline constexpr size_t kMaxBrowserConnections = 256;
// The request bodies that all browser connections hold at once.
inline constexpr size_t kMaxHeldBodyBytes = size_t{64} << 20;

// What a connection's thread is doing with it.
enum class ConnectionPhase {
  Head,    // reading the request head (the phase it starts in)
  Body,    // reading the request body
  Answer,  // waiting for its answer: its dispatch, the chat handler, its own page
  Reply,   // writing the reply and closing
};

class OpenConnections {
 public:
  // What the list may do to a connection, from the thread that lets a new
  // one in. The connection's thread keeps the connection open while it is
  // in the phase that each of these is used in, and leaves that phase
  // before it writes to or closes the connection.
  struct Watch {
    std::function<void()> closeNow;     // Head only: ends the connection's reads at once
    std::function<bool()> browserGone;  // Answer only: whether its browser has gone
  };

  class Entry;

  OpenConnections(size_t maxConnections, size_t maxBodyBytes);
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  // Lets a new connection in, in the Head phase, making room at the cap as
  // described above; null when no room can be made. The entry stays in
  // the list until it is destroyed; it may outlive this object.
  std::unique_ptr<Entry> admit(Watch watch);

  // The connections that count toward the cap, and all in the list.
  size_t counted() const;
  size_t open() const;
  // The body bytes held by all connections.
  size_t heldBodyBytes() const;

  // Waits until the list is empty, at most the timeout; whether it came.
  bool waitForNone(std::chrono::steady_clock::duration timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One connection in the list; used by the connection's own thread only.
class OpenConnections::Entry {
 public:
  // Made by admit: the connection numbered `number` (in the order let in).
  Entry(std::shared_ptr<State> state, uint64_t number);
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // Leaves the list and gives back the body bytes it held.
  ~Entry();

  // Moves the connection to the phase; false when it was closed to make
  // room while it read its head (it is to be dropped without a reply).
  // Entering Reply gives back the body bytes: the body has been let go by
  // the time the answer is there.
  bool enter(ConnectionPhase phase);

  // Holds bytes of request body in all for this connection, when the
  // bytes held by all connections stay within the bound; false, changing
  // nothing, when they would not.
  bool holdBody(size_t bytes);

 private:
  std::shared_ptr<State> state_;
  uint64_t number_;
};

// Moves an entry to the Reply phase when it goes out of scope, whatever
// ended the work before it, so that no path writes or closes the
// connection in a phase the list may act on. Does nothing without an entry.
class ReplyPhaseAtEnd {
 public:
  explicit ReplyPhaseAtEnd(OpenConnections::Entry* entry) : entry_(entry) {}
  ReplyPhaseAtEnd(const ReplyPhaseAtEnd&) = delete;
  ReplyPhaseAtEnd& operator=(const ReplyPhaseAtEnd&) = delete;
  ~ReplyPhaseAtEnd() {
    if (entry_) entry_->enter(ConnectionPhase::Reply);
  }

 private:
  OpenConnections::Entry* entry_;
};

}  // namespace tarnwick
