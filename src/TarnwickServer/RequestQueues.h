// The browser-side server's two request queues and their threads.
//
// Connection threads never dispatch: each puts its request on a queue and
// waits on the item's reply slot.
//  - The serial queue ("tws:mvseq") has one thread that runs the request
//    dispatcher for one item after another, in queue order, so at most one
//    dispatch runs at any time. It carries every request but chat and the
//    site icon.
//  - The concurrent queue ("tws:mvwhen") has one thread that starts a new
//    thread ("tws:mvwhentry") per item to run the chat handler, so chat
//    requests run beside each other and beside the current dispatch.
#pragma once

#include <memory>
#include <optional>

#include "Brelm/HttpLowlevel/Message.h"
#include "Brelm/Records.h"
#include "proxy/Dispatcher.h"
#include "Util/Sync.h"

namespace tarnwick {

// One queued request. The queue's side fills replySlot exactly once: with
// the response for the browser or with the failure that ended the handling.
struct RequestQueueItem {
  Uri requestUri;                     // the normalised path and query
  std::optional<Params> formParams;   // absent for a request without body
  RefType ref;                        // the connection handler's base record
  Slot<Response> replySlot;
};

using RequestQueue = BlockingQueue<RequestQueueItem>;

// What the serial thread does for one item, through the server's own log
// record: writes "proxy:" + the URI and the form parameters (password
// values masked) to files-downloaded.txt, "request: " + the URI to
// timing-log.txt, and runs the dispatcher as the timed action "creating
// response for: " + the URI. The dispatcher's failure passes on.
Response dispatchLogged(const RefType& serverLogRef, const RequestHandler& dispatcher, const RequestQueueItem& item);

class RequestQueues {
 public:
  // Makes both queues and starts their threads. serverLogRef carries the
  // text-log queue and the process-wide record for the serial thread's log
  // lines.
  RequestQueues(Console& console, RefType serverLogRef, RequestHandler dispatcher, RequestHandler chatHandler);
  RequestQueues(const RequestQueues&) = delete;
  RequestQueues& operator=(const RequestQueues&) = delete;
  // Closes both queues without waiting: each thread ends once the items
  // already queued have been handled.
  ~RequestQueues();

  const std::shared_ptr<RequestQueue>& serial() const { return serial_; }
  const std::shared_ptr<RequestQueue>& concurrent() const { return concurrent_; }

 private:
  std::shared_ptr<RequestQueue> serial_;
  std::shared_ptr<RequestQueue> concurrent_;
};

}  // namespace tarnwick
