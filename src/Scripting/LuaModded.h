// The Lua binding: the layer over the Lua 5.1 C API, stack values and
// native functions. See the headers in Scripting/LuaModded/.
#pragma once

#include "Scripting/LuaModded/Api.h"
#include "Scripting/LuaModded/Native.h"
#include "Scripting/LuaModded/StackValue.h"
