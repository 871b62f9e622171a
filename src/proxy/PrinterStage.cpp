/*
 * Turns a processed page into the browser's reply in two timed steps, the second of which reads
 * the script's text or failure from the result of the first.
 */
#include "proxy/PrinterStage.h"

#include <utility>

#include "HardcodedGameStuff/MessageBoxes.h"
#include "Logging/TextLogWriters.h"
#include "proxy/RequestValues.h"
#include "proxy/Responses.h"

namespace tarnwick {

Response runPrinterStage(const RoadParts& parts, const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                         const HeaderList& extraHeaders, const std::optional<Params>& bodyParams,
                         const std::string& page) {
  ScriptResult<std::string> printed = log_timed_action(ref, "printing: " + printedUri(requestUri), [&] {
    return parts.scripts.printer(ref, requestUri, finalUri, page, scriptParamList(requestUri, finalUri, bodyParams));
  });
  return log_timed_action(ref, "making response", [&] {
    // The error box goes on the page as it was before printing, so a failing script still leaves
    // something to read. The reply keeps status 200 and the extra headers.
    if (const auto* failure = std::get_if<ScriptFailure>(&printed))
      return htmlResponse(addErrorMessageToPage("printer.lua error: " + shownFailure(*failure), page), extraHeaders);
    // The printed page is not needed after this: it moves into the reply.
    return htmlResponse(std::move(std::get<std::string>(printed)), extraHeaders);
  });
}

}  // namespace tarnwick
