#include "TarnwickServer/RequestQueues.h"

#include <condition_variable>
#include <deque>
#include <mutex>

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
  log_shown_pair(serverLogRef, "proxy:" + item.requestUri.toString(),
                 loggedParams(item.formParams, item.requestUri.path));
  log_labelled_value(serverLogRef, "request", item.requestUri);
  return log_timed_action(serverLogRef, "creating response for: " + printValue(item.requestUri),
                          [&] { return dispatcher(item.requestUri, item.formParams, item.ref); });
}

struct SerialDispatcher::State {
  State(Console& console, RefType serverLogRef, RequestHandler dispatcher)
      : console(console), serverLogRef(std::move(serverLogRef)), dispatcher(std::move(dispatcher)) {}

  Console& console;
  const RefType serverLogRef;
  const RequestHandler dispatcher;
  mutable std::mutex mutex;
  std::condition_variable ready;  // the serial thread may take the next item
  bool running = false;           // a dispatch runs, on whichever thread
  bool closed = false;
  std::deque<RequestQueueItem> queue;
};

namespace {

// A request that waited in the queue is sent on only while its browser is
// still there: a click the browser gave up on must not reach the game late.
Response dispatchUnlessGone(const SerialDispatcher::State& state, const RequestQueueItem& item) {
  if (item.browserGone && item.browserGone()) {
    const std::string uri = item.requestUri.toString();
    state.console.printLine("INFO: browser closed the connection, request not sent: " + uri);
    throw InternalError("the browser closed the connection before the request was sent: " + uri);
  }
  return dispatchLogged(state.serverLogRef, state.dispatcher, item);
}

// The serial thread: takes the next item whenever no dispatch runs, and
// goes on to the next without sleeping while items wait.
void runSerialQueue(SerialDispatcher::State& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.ready.wait(lock, [&] {
      return state.queue.empty() ? state.closed : !state.running;
    });
    if (state.queue.empty()) return;
    RequestQueueItem item = std::move(state.queue.front());
    state.queue.pop_front();
    state.running = true;
    lock.unlock();
    {
      Slot<Response>::Guard guard(item.replySlot);
      std::optional<Response> response;
      std::exception_ptr failure;
      try {
        response = dispatchUnlessGone(state, item);
      } catch (...) {
        failure = std::current_exception();
      }
      // The answer goes out once the dispatcher is free again, so that a
      // caller holding its answer finds it idle, as after a dispatch run on
      // the caller's own thread.
      lock.lock();
      state.running = false;
      lock.unlock();
      if (response) item.replySlot.set(std::move(*response));
      else item.replySlot.fail(failure);
    }
    lock.lock();
  }
}

// Ends a dispatch run on a connection's thread, also when it fails: the
// serial thread takes over the items that came meanwhile.
class InlineRun {
 public:
  explicit InlineRun(SerialDispatcher::State& state) : state_(state) {}
  InlineRun(const InlineRun&) = delete;
  InlineRun& operator=(const InlineRun&) = delete;
  ~InlineRun() {
    bool waiting = false;
    {
      std::lock_guard lock(state_.mutex);
      state_.running = false;
      waiting = !state_.queue.empty();
    }
    if (waiting) state_.ready.notify_one();
  }

 private:
  SerialDispatcher::State& state_;
};

}  // namespace

SerialDispatcher::SerialDispatcher(Console& console, RefType serverLogRef, RequestHandler dispatcher)
    : state_(std::make_shared<State>(console, std::move(serverLogRef), std::move(dispatcher))) {
  fork_logged(console, "tws:mvseq", [state = state_] { runSerialQueue(*state); });
}

SerialDispatcher::~SerialDispatcher() { close(); }

void SerialDispatcher::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_one();
}

Response SerialDispatcher::dispatch(RequestQueueItem item) {
  std::unique_lock lock(state_->mutex);
  if (!state_->running && state_->queue.empty()) {
    state_->running = true;
    lock.unlock();
    const InlineRun run(*state_);
    // Its browser may have gone before the request was even read (a busy
    // machine can be slow to take a connection): one look costs a system
    // call, a click sent for a browser that left cannot be taken back.
    return dispatchUnlessGone(*state_, item);
  }
  if (state_->closed) throw InternalError("the proxy is stopping: the request was not dispatched");
  // No wake-up here: a dispatch runs, and whoever ends it hands over.
  const Slot<Response> reply = item.replySlot;
  state_->queue.push_back(std::move(item));
  lock.unlock();
  return reply.get();
}

size_t SerialDispatcher::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

RequestQueues::RequestQueues(Console& console, RefType serverLogRef, RequestHandler dispatcher,
                             RequestHandler chatHandler)
    : serial_(std::make_shared<SerialDispatcher>(console, std::move(serverLogRef), std::move(dispatcher))),
      concurrent_(std::make_shared<RequestQueue>()) {
  try {
    fork_logged(console, "tws:mvwhen",
                [&console, queue = concurrent_,
                 chat = std::make_shared<const RequestHandler>(std::move(chatHandler))] {
                  runConcurrentQueue(*queue, console, chat);
                });
  } catch (...) {
    serial_->close();
    throw;
  }
}

RequestQueues::~RequestQueues() {
  serial_->close();
  concurrent_->close();
}

}  // namespace tarnwick
