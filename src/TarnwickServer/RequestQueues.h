// The browser-side server's two request roads.
//  - Every request but chat and the site icon goes through the serial
//    dispatcher: the connection thread runs the request dispatcher itself,
//    once every request that arrived before it has been dispatched, so at
//    most one dispatch runs at any time and they run in arrival order. No
//    thread hand-over lies on a page's way.
//  - The concurrent queue ("tws:mvwhen") has one thread that starts a new
//    thread ("tws:mvwhentry") per item to run the chat handler, so chat
//    requests run beside each other and beside the current dispatch; the
//    connection thread waits on the item's reply slot.
#pragma once

#include <memory>
#include <optional>

#include "Brelm/HttpLowlevel/Message.h"
#include "Brelm/Records.h"
#include "proxy/Dispatcher.h"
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
};

using RequestQueue = BlockingQueue<RequestQueueItem>;

// What the serial dispatcher does for one item, through the server's own log
// record: writes "proxy:" + the URI and the form parameters (password
// values masked) to files-downloaded.txt, "request: " + the URI to
// timing-log.txt, and runs the dispatcher as the timed action "creating
// response for: " + the URI. The dispatcher's failure passes on.
Response dispatchLogged(const RefType& serverLogRef, const RequestHandler& dispatcher, const RequestQueueItem& item);

// Page-class requests, dispatched one at a time in arrival order, each on
// the thread that brings it.
class SerialDispatcher {
 public:
  // serverLogRef carries the text-log queue and the process-wide record for
  // the dispatch's log lines.
  SerialDispatcher(RefType serverLogRef, RequestHandler dispatcher)
      : serverLogRef_(std::move(serverLogRef)), dispatcher_(std::move(dispatcher)) {}
  SerialDispatcher(const SerialDispatcher&) = delete;
  SerialDispatcher& operator=(const SerialDispatcher&) = delete;

  // Waits (without time limit) until every item that arrived before this
  // one has been dispatched, then runs dispatchLogged for it on the
  // caller's thread; the next item's turn comes when it returns or fails.
  // The dispatcher's failure passes on.
  Response dispatch(const RequestQueueItem& item);

  // The items that wait for their turn now.
  size_t waiting() const { return turns_.waiting(); }

 private:
  const RefType serverLogRef_;
  const RequestHandler dispatcher_;
  Turns turns_;
};

class RequestQueues {
 public:
  // Makes the serial dispatcher and the concurrent queue and starts the
  // queue's thread. serverLogRef carries the text-log queue and the
  // process-wide record for the dispatch's log lines.
  RequestQueues(Console& console, RefType serverLogRef, RequestHandler dispatcher, RequestHandler chatHandler);
  RequestQueues(const RequestQueues&) = delete;
  RequestQueues& operator=(const RequestQueues&) = delete;
  // Closes the concurrent queue without waiting: its thread ends once the
  // items already queued have been handled. Dispatches under way go on with
  // the serial dispatcher they hold.
  ~RequestQueues();

  const std::shared_ptr<SerialDispatcher>& serial() const { return serial_; }
  const std::shared_ptr<RequestQueue>& concurrent() const { return concurrent_; }

 private:
  std::shared_ptr<SerialDispatcher> serial_;
  std::shared_ptr<RequestQueue> concurrent_;
};

}  // namespace tarnwick
