#include "Logging/PageLoadLog.h"

#include <utility>
#include <vector>

#include "Logging/LineFormats.h"
#include "Util/Json.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

DbParam statusColumn(const ApiOutcome& outcome) {
  if (const auto* json = std::get_if<JsonValue>(&outcome)) return writeJson(*json);
  return std::nullopt;  // a failed status load
}

std::string stateColumn(const std::optional<LoadedState>& state) {
  if (!state) throw InternalError("Invalid state while logging");
  return printed_state_snapshot(*state);
}

}  // namespace

std::string printed_state_snapshot(const LoadedState& state) {
  const std::vector<std::pair<std::string, StateSet>> sets = {
      {"character", state.character}, {"ascension", state.ascension}, {"day", state.day}};
  return printValue(sets);
}

DbParams pageload_row(const LogItem& item) {
  DbParams row;
  row.reserve(10);
  row.emplace_back(local_time_text(item.time));
  row.push_back(statusColumn(item.statusbefore));
  row.push_back(statusColumn(item.statusafter));
  row.emplace_back(stateColumn(item.statebefore));
  row.emplace_back(stateColumn(item.stateafter));
  if (!item.sessionid) throw InternalConsistencyError("a page-load record without session id");
  row.emplace_back(*item.sessionid);
  row.emplace_back(shownUri(item.requestedurl));
  if (item.parameters) row.emplace_back(printValue(maskPasswordParams(*item.parameters, item.requestedurl.path)));
  else row.emplace_back(std::nullopt);
  row.emplace_back(shownUri(item.retrievedurl));
  row.emplace_back(item.pagetext);
  return row;
}

DbAction pageload_insert(Console& console, const LogItem& item) {
  return RowInsert{&console, kPageloadsInsertStatement, pageload_row(item)};
}

void print_log_msg(const RefType& ref, const LogItem& item) {
  queueLogDbAction(ref, pageload_insert(ref.globalStuff->services.console, item));
}

LogItem page_result_item(const RefType& ref, ApiOutcome statusbefore, LocalTime time,
                         std::optional<LoadedState> statebefore, Uri requestedurl, std::optional<Params> parameters,
                         Uri retrievedurl, std::string pagetext, ApiOutcome statusafter,
                         std::optional<LoadedState> stateafter) {
  if (!is_state_readable(ref))
    ref.globalStuff->services.console.printLine("State invalid while logging and trying to get session state");
  if (!requireCharacterState(ref).get())
    throw InternalConsistencyError("the session holds no loaded character state");
  return LogItem{std::move(time),          std::move(statusbefore), std::move(statusafter),
                 std::move(statebefore),   std::move(stateafter),   ref_session_id(ref),
                 std::move(requestedurl),  std::move(parameters),   std::move(retrievedurl),
                 std::move(pagetext)};
}

void log_page_result(const RefType& ref, ApiOutcome statusbefore, LocalTime time,
                     std::optional<LoadedState> statebefore, Uri requestedurl, std::optional<Params> parameters,
                     Uri retrievedurl, std::string pagetext, ApiOutcome statusafter,
                     std::optional<LoadedState> stateafter) {
  print_log_msg(ref, page_result_item(ref, std::move(statusbefore), std::move(time), std::move(statebefore),
                                      std::move(requestedurl), std::move(parameters), std::move(retrievedurl),
                                      std::move(pagetext), std::move(statusafter), std::move(stateafter)));
}

}  // namespace tarnwick
