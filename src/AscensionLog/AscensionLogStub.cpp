// Stand-in until the ascension-log tools are built.
#include "AscensionLog/AscensionLog.h"

namespace tarnwick {

std::string customLogsPage(const RefType&, const std::optional<std::string>&, const std::string&) {
  return "<html><body><p>The ascension-log tools are not built yet.</p></body></html>";
}

void compressOldLogs(const RefType&, const std::string&, int64_t) {}

}  // namespace tarnwick
