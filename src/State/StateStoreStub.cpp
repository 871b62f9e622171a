// Stand-in until the state store is built: every operation fails, so the
// pipeline treats the character state as unreadable.
#include "State/StateStore.h"

namespace tarnwick {

namespace {
[[noreturn]] void notBuilt() { throw InternalError("the character state store is not built yet"); }
}  // namespace

LoadedState loadState(const RefType&) { notBuilt(); }
void storeLoadedState(const RefType&) { notBuilt(); }
std::optional<std::string> getStateValue(const RefType&, const std::string&, const std::string&) { notBuilt(); }
void setStateValue(const RefType&, const std::string&, const std::string&, const std::string&) { notBuilt(); }
void resetFightState(const RefType&) { notBuilt(); }
StateSet readStateFile(const Services&, const std::string&) { notBuilt(); }
void writeStateFile(const Services&, const std::string&, const StateSet&) { notBuilt(); }
void updateStateFile(const Services&, const std::string&, const std::function<StateSet(StateSet)>&) { notBuilt(); }
std::optional<std::string> loadSettingsFromServer(const RefType&) { notBuilt(); }
void storeSettingsOnServer(const RefType&, const std::string&) { notBuilt(); }

}  // namespace tarnwick
