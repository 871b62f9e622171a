// The browser-side server's two request roads.
//  - Every request but chat and the site icon goes through the serial
//    dispatcher: at most one dispatch runs at any time and they run in
//    arrival order, on the connection's own thread when the dispatcher is
//    idle, else on the serial thread ("tws:mvseq").
//  - The concurrent queue ("tws:mvwhen") has one thread that starts a new
//    thread ("tws:mvwhentry") per item to run the chat handler, so chat
//    requests run beside each other and beside the current dispatch; the
//    connection thread waits on the item's reply slot.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Brelm/HttpLowlevel/Message.h"
#include "proxy/Dispatcher.h"
#include "Records/Records.h"
#include "Util/Sync.h"

namespace tarnwick {

// One forwarded request. On the concurrent queue, the queue's side fills
// replySlot exactly once: with the response for the browser or with the
// failure that ended the handling; the serial dispatcher leaves it alone.
struct RequestQueueItem {
  Uri requestUri;                     // the normalised path and query
  std::optional<Params> formParams;   // absent for a request without body
  RefType ref;                        // the connection handler's base record
  Slot<Response> replySlot;
  // Whether the browser that sent the request has gone (none: never asked).
  // A queued page request whose browser has gone is not dispatched.
  std::function<bool()> browserGone;
};

using RequestQueue = BlockingQueue<RequestQueueItem>;

// What the serial dispatcher does for one item, through the server's own log
// record: writes "proxy:" + the URI and the form parameters (password
// values masked) to files-downloaded.txt, "request: " + the URI to
// timing-log.txt, and runs the dispatcher as the timed action "creating
// response for: " + the URI. The dispatcher's failure passes on.
Response dispatchLogged(const RefType& serverLogRef, const RequestHandler& dispatcher, const RequestQueueItem& item);

// Page-class requests, dispatched one at a time in arrival order. One that
// arrives while no dispatch runs and none waits is dispatched at once on the
// thread that brings it, so an idle proxy puts no thread hand-over on a
// page's way. One that arrives while another runs waits in the queue, which
// the serial thread ("tws:mvseq") works through back to back: a busy proxy
// pays one wake-up per busy spell, not one per request.
class SerialDispatcher {
 public:
  // Starts the serial thread. serverLogRef carries the text-log queue and
  // the process-wide record for the dispatch's log lines.
  SerialDispatcher(Console& console, RefType serverLogRef, RequestHandler dispatcher);
  SerialDispatcher(const SerialDispatcher&) = delete;
  SerialDispatcher& operator=(const SerialDispatcher&) = delete;
  // Calls close.
  ~SerialDispatcher();

  // Closes the queue without waiting: the thread ends once the items
  // already queued have been dispatched.
  void close();

  // Runs dispatchLogged for the item once every item that arrived before it
  // has been dispatched, on this thread or on the serial thread, and waits
  // for it without time limit. The dispatcher's failure passes on. Once the
  // dispatcher is closed, an item that would have to wait fails instead.
  // An item whose browser has gone by its turn (browserGone) is not
  // dispatched: the console gets "INFO: browser closed the connection,
  // request not sent: " + its URI, and it fails with InternalError. An item
  // that waits is moved into the queue, never copied: its form may be
  // large.
  Response dispatch(RequestQueueItem item);

  // The items that wait in the queue now.
  size_t waiting() const;

  // What the dispatcher and its thread share.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

class RequestQueues {
 public:
  // Makes the serial dispatcher and the concurrent queue and starts their
  // threads. serverLogRef carries the text-log queue and the
  // process-wide record for the dispatch's log lines.
  RequestQueues(Console& console, RefType serverLogRef, RequestHandler dispatcher, RequestHandler chatHandler);
  RequestQueues(const RequestQueues&) = delete;
  RequestQueues& operator=(const RequestQueues&) = delete;
  // Closes both queues without waiting: each thread ends once the items
  // already queued have been handled. Dispatches under way go on with the
  // serial dispatcher they hold.
  ~RequestQueues();

  const std::shared_ptr<SerialDispatcher>& serial() const { return serial_; }
  const std::shared_ptr<RequestQueue>& concurrent() const { return concurrent_; }

 private:
  std::shared_ptr<SerialDispatcher> serial_;
  std::shared_ptr<RequestQueue> concurrent_;
};

}  // namespace tarnwick
