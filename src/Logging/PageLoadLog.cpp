/*
 * Turns one fetched page into an INSERT for the pageloads table and queues it on the session's
 * database writer. log_page_result builds a LogItem through page_result_item, and print_log_msg
 * queues the action that pageload_insert makes of it. The checks and eight of the ten columns are
 * done by the caller, while PrintedStates fills the two state columns when the row is written.
 * pageload_row builds the complete row at once from the same helpers, which keeps both forms
 * alike.
 */
#include "Logging/PageLoadLog.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "Logging/LineFormats.h"
#include "Util/Json.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// An outcome that holds no JSON gives an empty column, so a page whose status failed to load is
// still logged.
DbParam statusColumn(const ApiOutcome& outcome) {
  if (const auto* json = std::get_if<JsonValue>(&outcome)) return writeJson(*json);
  return std::nullopt;  // a failed status load
}

const LoadedState& requireState(const std::optional<LoadedState>& state) {
  if (!state) throw InternalError("Invalid state while logging");
  return *state;
}

// Where the state columns stand in the row.
constexpr size_t kStateBeforeColumn = 3;
// Both positions count from 0 in the INSERT's order: time 0, statusbefore 1, statusafter 2,
// statebefore 3, stateafter 4. Reordering the columns means changing these constants, the
// statement and the pushes in rowWithoutStates together.
constexpr size_t kStateAfterColumn = 4;

// The row with the state columns left empty, after the checks of
// pageload_row, in its order.
DbParams rowWithoutStates(const LogItem& item, std::string pagetext) {
  // The checks come before any column is built. Callers dereference both optional states after
  // this function returns and rely on it having thrown when one is absent.
  requireState(item.statebefore);
  requireState(item.stateafter);
  if (!item.sessionid) throw InternalConsistencyError("a page-load record without session id");
  DbParams row;
  row.reserve(10);
  row.emplace_back(local_time_text(item.time));
  row.push_back(statusColumn(item.statusbefore));
  row.push_back(statusColumn(item.statusafter));
  // The two placeholders keep the session id and the columns after it at their positions until the
  // states are printed over them.
  row.emplace_back();  // statebefore
  row.emplace_back();  // stateafter
  row.emplace_back(*item.sessionid);
  row.emplace_back(shownUri(item.requestedurl));
  // Masking happens before printing and takes the requested path as well as the parameters. A
  // request without parameters stores an empty column, not a printed empty list.
  if (item.parameters) row.emplace_back(printValue(maskPasswordParams(*item.parameters, item.requestedurl.path)));
  else row.emplace_back(std::nullopt);
  row.emplace_back(shownUri(item.retrievedurl));
  row.emplace_back(std::move(pagetext));
  return row;
}

// The two state columns, printed when the row is written. The snapshots
// share their sets with the session, which never changes a set in place.
class PrintedStates final : public LateColumns {
 public:
  PrintedStates(LoadedState before, LoadedState after) : before_(std::move(before)), after_(std::move(after)) {}

  // Replaces the two placeholders. at() throws if the row is too short to hold them, where
  // operator[] would write past its end.
  void print(DbParams& params) const override {
    params.at(kStateBeforeColumn) = printed_state_snapshot(before_);
    params.at(kStateAfterColumn) = printed_state_snapshot(after_);
  }

  size_t printedBytes() const override { return printedBytesOf(before_) + printedBytesOf(after_); }

 private:
  // The names and values with the quotes, parentheses and commas around
  // them; escapes make it a little more.
  static size_t printedBytesOf(const LoadedState& state) {
    size_t bytes = 0;
    // The 8 extra bytes per entry are four quotes, two parentheses and two commas: the name "hp"
    // with the value "120" counts 2 + 3 + 8 = 13, the length of ("hp","120") and the comma after
    // it.
    for (const SharedStateSet* set : {&state.character, &state.ascension, &state.day})
      for (const auto& [name, value] : *set) bytes += name.size() + value.size() + 8;
    return bytes;
  }

  LoadedState before_;
  LoadedState after_;
};

DbAction insertOf(Console& console, const LogItem& item, std::string pagetext) {
  // This has to run before the return statement below, because its checks are what make
  // dereferencing the two optional states valid.
  DbParams row = rowWithoutStates(item, std::move(pagetext));
  return RowInsert{&console, kPageloadsInsertStatement, std::move(row),
                   std::make_shared<const PrintedStates>(*item.statebefore, *item.stateafter)};
}

}  // namespace

// The sets are printed where they lie: [("character",<map>),
// ("ascension",<map>),("day",<map>)].
std::string printed_state_snapshot(const LoadedState& state) {
  const std::pair<std::string_view, const SharedStateSet*> sets[] = {
      {"character", &state.character}, {"ascension", &state.ascension}, {"day", &state.day}};
  std::string out;
  out += '[';
  for (const auto& [name, set] : sets) {
    // Only the opening bracket is in the text before the first set, so a size above 1 means that a
    // set precedes this one and a comma is needed.
    if (out.size() > 1) out += ',';
    out += '(';
    appendPrinted(out, name);
    out += ',';
    appendPrinted(out, set->get());
    out += ')';
  }
  out += ']';
  return out;
}

DbParams pageload_row(const LogItem& item) {
  DbParams row = rowWithoutStates(item, item.pagetext);
  row[kStateBeforeColumn] = printed_state_snapshot(*item.statebefore);
  row[kStateAfterColumn] = printed_state_snapshot(*item.stateafter);
  return row;
}

DbAction pageload_insert(Console& console, const LogItem& item) { return insertOf(console, item, item.pagetext); }

// Only the page text is moved out; the other fields are still read from the item. When a check
// then fails, the caller's item has already lost its page text.
DbAction pageload_insert(Console& console, LogItem&& item) {
  std::string pagetext = std::move(item.pagetext);
  return insertOf(console, item, std::move(pagetext));
}

void print_log_msg(const RefType& ref, const LogItem& item) {
  // The action is built before queueLogDbAction is entered, so an item that fails its checks
  // throws here with the queue untouched.
  queueLogDbAction(ref, pageload_insert(ref.globalStuff->services.console, item));
}

void print_log_msg(const RefType& ref, LogItem&& item) {
  queueLogDbAction(ref, pageload_insert(ref.globalStuff->services.console, std::move(item)));
}

LogItem page_result_item(const RefType& ref, ApiOutcome statusbefore, LocalTime time,
                         std::optional<LoadedState> statebefore, Uri requestedurl, std::optional<Params> parameters,
                         Uri retrievedurl, std::string pagetext, ApiOutcome statusafter,
                         std::optional<LoadedState> stateafter) {
  // This only prints. The failure itself comes from requireCharacterState below, which also yields
  // the pointer whose null case is reported separately.
  if (!is_state_readable(ref))
    ref.globalStuff->services.console.printLine("State invalid while logging and trying to get session state");
  if (!requireCharacterState(ref).get())
    throw InternalConsistencyError("the session holds no loaded character state");
  // The values follow the member order of LogItem, which differs from the parameter order. Both
  // statuses share one type and so do both states, so swapping a pair would still compile and
  // store them in the wrong columns. An absent session id passes here and fails later in
  // rowWithoutStates.
  return LogItem{std::move(time),          std::move(statusbefore), std::move(statusafter),
                 std::move(statebefore),   std::move(stateafter),   ref_session_id(ref),
                 std::move(requestedurl),  std::move(parameters),   std::move(retrievedurl),
                 std::move(pagetext)};
}

void log_page_result(const RefType& ref, ApiOutcome statusbefore, LocalTime time,
                     std::optional<LoadedState> statebefore, Uri requestedurl, std::optional<Params> parameters,
                     Uri retrievedurl, std::string pagetext, ApiOutcome statusafter,
                     std::optional<LoadedState> stateafter) {
  // The temporary LogItem selects the rvalue overload of print_log_msg, so the page text is moved
  // all the way into the row.
  print_log_msg(ref, page_result_item(ref, std::move(statusbefore), std::move(time), std::move(statebefore),
                                      std::move(requestedurl), std::move(parameters), std::move(retrievedurl),
                                      std::move(pagetext), std::move(statusafter), std::move(stateafter)));
}

}  // namespace tarnwick
