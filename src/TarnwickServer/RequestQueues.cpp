#include "TarnwickServer/RequestQueues.h"

#include "Logging/TextLogWriters.h"

namespace tarnwick {
namespace {

void runConcurrentQueue(RequestQueue& queue, Console& console, const std::shared_ptr<const RequestHandler>& chat) {
  while (std::optional<RequestQueueItem> popped = queue.pop()) {
    auto item = std::make_shared<RequestQueueItem>(std::move(*popped));
    try {
      fork_logged(console, "tws:mvwhentry", [item, chat] {
        Slot<Response>::Guard guard(item->replySlot);
        item->replySlot.fulfil([&] { return (*chat)(item->requestUri, item->formParams, item->ref); });
      });
    } catch (...) {
      // No thread could be started: the waiting connection gets the failure.
      item->replySlot.fail(std::current_exception());
    }
  }
}

}  // namespace

Response dispatchLogged(const RefType& serverLogRef, const RequestHandler& dispatcher, const RequestQueueItem& item) {
  log_shown_pair(serverLogRef, "proxy:" + item.requestUri.toString(), item.formParams);
  log_labelled_value(serverLogRef, "request", item.requestUri);
  return log_timed_action(serverLogRef, "creating response for: " + printValue(item.requestUri),
                          [&] { return dispatcher(item.requestUri, item.formParams, item.ref); });
}

Response SerialDispatcher::dispatch(const RequestQueueItem& item) {
  const Turns::Turn turn(turns_);
  return dispatchLogged(serverLogRef_, dispatcher_, item);
}

RequestQueues::RequestQueues(Console& console, RefType serverLogRef, RequestHandler dispatcher,
                             RequestHandler chatHandler)
    : serial_(std::make_shared<SerialDispatcher>(std::move(serverLogRef), std::move(dispatcher))),
      concurrent_(std::make_shared<RequestQueue>()) {
  fork_logged(console, "tws:mvwhen",
              [&console, queue = concurrent_, chat = std::make_shared<const RequestHandler>(std::move(chatHandler))] {
                runConcurrentQueue(*queue, console, chat);
              });
}

RequestQueues::~RequestQueues() { concurrent_->close(); }

}  // namespace tarnwick
