#include "proxy/PrinterStage.h"

#include "HardcodedGameStuff/MessageBoxes.h"
#include "Logging/TextLogWriters.h"
#include "proxy/RequestValues.h"
#include "proxy/Responses.h"

namespace tarnwick {

Response runPrinterStage(const RoadParts& parts, const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                         const HeaderList& extraHeaders, const std::optional<Params>& bodyParams,
                         const std::string& page) {
  const ScriptResult<std::string> printed = log_timed_action(ref, "printing: " + printedUri(requestUri), [&] {
    return parts.scripts.printer(ref, requestUri, finalUri, page, scriptParamList(requestUri, finalUri, bodyParams));
  });
  return log_timed_action(ref, "making response", [&] {
    if (const auto* failure = std::get_if<ScriptFailure>(&printed))
      return htmlResponse(addErrorMessageToPage("printer.lua error: " + shownFailure(*failure), page), extraHeaders);
    return htmlResponse(std::get<std::string>(printed), extraHeaders);
  });
}

}  // namespace tarnwick
