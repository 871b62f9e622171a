// The last stage of every page that reaches the browser with scripts:
// printer.lua may rewrite the page for display, and the HTML reply is built.
#pragma once

#include <optional>
#include <string>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// Runs printer.lua ("printing: " + the printed request URI) with the
// request URI's query parameters, the final URI's and the body parameters,
// then builds ("making response") htmlResponse of its text with the extra
// headers first. A script failure shows the given page with the red box
// "printer.lua error: " + message + line break + traceback; any other
// failure passes to the caller.
Response runPrinterStage(const RoadParts& parts, const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                         const HeaderList& extraHeaders, const std::optional<Params>& bodyParams,
                         const std::string& page);

}  // namespace tarnwick
