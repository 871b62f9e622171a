// The game-server half of the character store: taking over the copy kept
// on the server after a login, and storing the mirrored sets there.
#include <mutex>

#include "State/CharacterStore.h"
#include "State/ServerCopy.h"
#include "State/StateTables.h"
#include "Util/Console.h"
#include "Util/Files.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The problem of fetched actionbar data that is JSON but no object.
constexpr std::string_view kActionbarNotObject = "the actionbar data is not a JSON object";

}  // namespace

void CharacterStore::invalidActionbar(const std::string& text, const std::string& problem) const {
  p_.console.printLine("ERROR: Invalid actionbar data: " + problem);
  p_.console.printLine("  Your server data has most likely gotten corrupted by a buggy GreaseMonkey script.");
  p_.console.printLine(
      "  To reset it, first turn on the combat bar by going to Brelm options -> Combat -> Enable Combat Bar.");
  p_.console.printLine(
      "  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. That should fix "
      "it.");
  const std::string dumpName(kInvalidActionbarDumpName);
  try {
    writeFileViaTemp(p_.workingDirectory + dumpName, p_.workingDirectory, text);
  } catch (const std::exception& e) {
    p_.console.printLine("WARNING: cannot write " + dumpName + ": " + e.what());
  }
  throw StateException();
}

std::optional<std::string> CharacterStore::loadSettingsFromServer() {
  requireState();  // nothing is fetched for a request whose state is unreadable
  const std::string text = p_.server.get(actionbarFetchPath());
  std::string problem;
  const std::optional<JsonValue> actionbar = readJsonObject(text, kActionbarNotObject, problem);
  if (!actionbar) invalidActionbar(text, problem);
  const JsonValue* copy = firstMember(*actionbar, kServerStateMember);
  if (copy == nullptr) return std::nullopt;
  const std::vector<std::string> taken = applyServerSettings(*copy);
  storeLoadedState();
  return printValue(taken);
}

std::vector<std::string> CharacterStore::applyServerSettings(const JsonValue& copy) {
  Cell<CharacterState>& cell = requireState();
  // One locked step from reading the held pair to replacing it, so a change
  // made meanwhile by another request of the session is not lost.
  std::lock_guard lock(p_.session.characterStateLock);
  auto held = heldPair(cell);
  const auto& character = held.second.character;
  const auto stamp = character.find(std::string(kLastChangeStamp));
  const std::optional<std::string> localStamp =
      stamp == character.end() ? std::nullopt : std::optional<std::string>(stamp->second);
  const ServerCopyTakeOver takeOver = judgeServerCopy(copy, held.first, localStamp, p_.console);
  cell.set(std::make_pair(held.first, withTakenOver(std::move(held.second), takeOver)));
  return takeOver.taken;
}

void CharacterStore::storeSettingsOnServer(const std::string& reason) {
  Cell<CharacterState>& cell = requireState();
  std::lock_guard storeLock(p_.session.serverStoreLock);
  const auto held = heldPair(cell);
  const auto& [identity, state] = held;
  const std::string compared = storedSettingsText(state);
  if (p_.session.lastStoredSettings.get() == compared) return;

  const ApiInfo status = p_.status.currentStatus();
  const std::string pwd = status.apiPwd();
  const int64_t turnsPlayed = status.turnsPlayed();
  std::string problem;
  const std::optional<JsonValue> actionbar =
      readJsonObject(p_.server.get(actionbarFetchPath()), kActionbarNotObject, problem);
  if (!actionbar) throw InternalConsistencyError("cannot store the state on the server: " + problem);
  // The game's members go back exactly as they came: order, duplicates, numbers.
  const std::string bar = writeJson(withServerState(*actionbar, serverSettingsObject(identity, state, turnsPlayed)),
                                    JsonNumberForm::AsRead);
  p_.server.post(std::string(kActionbarPath), actionbarSetFields(bar, pwd));
  p_.console.printLine("INFO: stored settings on server (" + std::to_string(utf8CharacterCount(bar)) +
                       " bytes.) because: " + reason);
  p_.session.lastStoredSettings.set(compared);
}

}  // namespace tarnwick
