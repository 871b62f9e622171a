// State access for scripts: get_state / set_state on the character state
// sets, get_chat_state / set_chat_state on the character's chat state file.
// Installed as signature functions (text arguments) bound to the record the
// state was set up with; a failure becomes a Lua error whose value is its
// display text.
#pragma once

#include <string>

#include "Records/Records.h"

namespace tarnwick {

// get_state(set, name): "character", "ascension", "day", "fight" or
// "session"; the value, or "" when unset. Needs a readable state.
std::string script_get_state(const RefType& ref, const std::string& set, const std::string& name);
// set_state(set, name, value): "ascension", "day", "fight" or "session";
// an empty value deletes. Needs a readable state.
void script_set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
// reset_fight_state(): deletes the day variables "fight.*".
void script_reset_fight_state(const RefType& ref);
// The chat state file of the record's character.
std::string chat_state_file_name(const RefType& ref);
// get_chat_state(name): the value, or "" when unset.
std::string script_get_chat_state(const RefType& ref, const std::string& name);
// set_chat_state(name, value): stores the value (an empty one too) with one
// read-change-write of the file under its lock.
void script_set_chat_state(const RefType& ref, const std::string& name, const std::string& value);

}  // namespace tarnwick
