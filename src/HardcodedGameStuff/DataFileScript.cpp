/*
 * Runs the digesting script once and turns its two kinds of failure, not compiling and raising an
 * error, into console lines followed by an InternalError. The script's bytes are read first and
 * then handed to run_script_once, whose result record carries a status and texts for each stage.
 */
#include "HardcodedGameStuff/DataFileScript.h"

#include <vector>

#include "Lua/JsonXml.h"
#include "Lua/ScriptCall.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

std::string read_update_datafiles_script(const std::string& workingDirectory) {
  return read_script_file(workingDirectory + "scripts/update-datafiles.lua");
}

void run_update_datafiles_code(Console& console, std::string_view scriptBytes) {
  const std::vector<GuardedFunction> functions{{"json_to_table", json_to_table_routine},
                                               {"table_to_json", table_to_json_routine},
                                               {"simplexmldata_to_table", simplexmldata_to_table_routine}};
  const OneOffRun run = run_script_once(console, scriptBytes, functions, [](lua_State*, int, int) {});
  // Tested before callStatus: after a failed load the call fails too, and would otherwise be
  // reported as an error raised by the script.
  if (run.loadStatus != 0) {
    // The compiler's message says what is wrong; the failed call of that
    // message that follows it would only say that a string is no function.
    console.printLine("luadatafileload error!");
    console.printLine("luadatafileload error, top = " + std::to_string(run.loadTop));
    console.printLine("luadatafileload error: " + run.loadMessage);
    throw InternalError(run.loadMessage);
  }
  if (run.callStatus != 0) {
    console.printLine("luadatafile error!");
    console.printLine("luadatafile error, top = " + std::to_string(run.callTop));
    console.printLine("luadatafile error: " + run.errorText);
    // Printed before the throw because the exception carries just the error text; the traceback
    // reaches nobody but the console.
    console.printLine("traceback: " + run.traceback);
    throw InternalError(run.errorText);
  }
}

void run_update_datafiles_script(Console& console, const std::string& workingDirectory) {
  run_update_datafiles_code(console, read_update_datafiles_script(workingDirectory));
}

}  // namespace tarnwick
