// Stand-in until the request dispatcher is built.
#include "proxy/Dispatcher.h"

#include "proxy/Responses.h"

namespace tarnwick {

// Hands the base record back unchanged, with no status or state loaded.
RefType makeRef(const RefType& base) { return base; }

// Making the handler succeeds; the InternalError comes only when a request is handled.
RequestHandler makeRequestDispatcher(SessionFinder) {
  return [](const Uri&, const std::optional<Params>&, const RefType&) -> Response {
    throw InternalError("the request dispatcher is not built yet");
  };
}

// Fails per request too, not at start-up.
RequestHandler makeChatHandler() {
  return [](const Uri&, const std::optional<Params>&, const RefType&) -> Response {
    throw InternalError("the chat handler is not built yet");
  };
}

}  // namespace tarnwick
