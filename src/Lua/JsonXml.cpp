#include "Lua/JsonXml.h"

#include <cmath>
#include <vector>

namespace tarnwick {

using namespace LuaModded;

namespace {

const char* const kTooDeep = "value nested deeper than 200 levels";
static_assert(kLuaConversionMaxDepth == 200);
const char* const kNoStackRoom = "no Lua stack room for a nested value";

// ---- Into Lua. These run inside a protected call and own no C++ object,
// so a Lua error raised here (too deep, no memory) unwinds nothing of ours.

[[noreturn]] void raiseText(lua_State* L, const char* message) {
  lua_pushstring(L, message);
  lua_error(L);
  __builtin_unreachable();
}

// One more table level: the table, a key and a value need room; scalars
// pushed into it use that room and do not count as levels.
void enterLevel(lua_State* L, int depth) {
  if (depth > kLuaConversionMaxDepth) raiseText(L, kTooDeep);
  if (!lua_checkstack(L, 4)) raiseText(L, kNoStackRoom);
}

void pushJsonRaw(lua_State* L, const JsonValue& v, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      lua_pushnil(L);
      return;
    case JsonValue::Kind::Bool:
      lua_pushboolean(L, v.asBool() ? 1 : 0);
      return;
    case JsonValue::Kind::Number:
      lua_pushnumber(L, v.asDouble());
      return;
    case JsonValue::Kind::String:
      lua_pushlstring(L, v.asString().data(), v.asString().size());
      return;
    case JsonValue::Kind::Array: {
      enterLevel(L, depth);
      const JsonValue::Array& elements = v.asArray();
      lua_createtable(L, 0, 0);
      for (std::size_t i = 0; i < elements.size(); ++i) {
        lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
        pushJsonRaw(L, elements[i], depth + 1);
        lua_settable(L, -3);
      }
      return;
    }
    case JsonValue::Kind::Object: {
      enterLevel(L, depth);
      lua_createtable(L, 0, 0);
      for (const JsonValue::Member& member : v.asObject()) {
        lua_pushlstring(L, member.first.data(), member.first.size());
        pushJsonRaw(L, member.second, depth + 1);
        lua_settable(L, -3);
      }
      return;
    }
  }
}

void pushXmlRaw(lua_State* L, const XmlElement& e, int depth) {
  enterLevel(L, depth);
  lua_createtable(L, 0, 3);
  lua_pushliteral(L, "name");
  lua_pushlstring(L, e.name.data(), e.name.size());
  lua_settable(L, -3);
  lua_pushliteral(L, "text");
  // A buffer keeps its pieces on the stack and counts on LUA_MINSTACK slots.
  if (!lua_checkstack(L, LUA_MINSTACK)) raiseText(L, kNoStackRoom);
  luaL_Buffer text;
  luaL_buffinit(L, &text);
  for (const XmlElement::Item& item : e.content) {
    if (item.kind == XmlElement::Item::Kind::Text) luaL_addlstring(&text, item.text.data(), item.text.size());
  }
  luaL_pushresult(&text);
  lua_settable(L, -3);
  lua_pushliteral(L, "children");
  lua_createtable(L, 0, 0);
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    pushXmlRaw(L, e.children[i], depth + 1);
    lua_settable(L, -3);
  }
  lua_settable(L, -3);
}

// The protected bodies: argument 1 is a light userdata pointing at the value.
// A C++ exception must not leave through Lua's frames, so one is turned into
// a Lua error after its handler has ended.
int protectedPushJson(lua_State* L) noexcept {
  bool failed = false;
  try {
    pushJsonRaw(L, *static_cast<const JsonValue*>(lua_touserdata(L, 1)), 1);
  } catch (...) {
    failed = true;
  }
  if (failed) raiseText(L, "malformed JSON value");
  return 1;
}

int protectedPushXml(lua_State* L) noexcept {
  pushXmlRaw(L, *static_cast<const XmlElement*>(lua_touserdata(L, 1)), 1);
  return 1;
}

// Tables of texts. The tables are new, so raw stores are what settable
// would do; each is made empty and filled in the callers' order.
void rawSetText(lua_State* L, std::string_view name, std::string_view bytes) {
  lua_pushlstring(L, name.data(), name.size());
  lua_pushlstring(L, bytes.data(), bytes.size());
  lua_rawset(L, -3);
}

int protectedPushTextList(lua_State* L) noexcept {
  const auto& texts = *static_cast<const std::vector<std::string>*>(lua_touserdata(L, 1));
  lua_createtable(L, 0, 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    lua_pushlstring(L, texts[i].data(), texts[i].size());
    lua_rawset(L, -3);
  }
  return 1;
}

int protectedPushTextRecord(lua_State* L) noexcept {
  const auto& fields = *static_cast<const std::span<const TextField>*>(lua_touserdata(L, 1));
  lua_createtable(L, 0, 0);
  for (const auto& [name, bytes] : fields) rawSetText(L, name, bytes);
  return 1;
}

int protectedPushParamRecords(lua_State* L) noexcept {
  // A C function has LUA_MINSTACK slots, more than the four used here.
  const auto& params = *static_cast<const std::span<const std::pair<std::string, std::string>>*>(lua_touserdata(L, 1));
  lua_createtable(L, 0, 0);
  lua_Integer i = 0;
  for (const auto& [name, value] : params) {
    lua_pushinteger(L, ++i);
    lua_createtable(L, 0, 0);
    rawSetText(L, "key", name);
    rawSetText(L, "value", value);
    lua_rawset(L, -3);
  }
  return 1;
}

// ---- Out of Lua. Host code: table access goes through the protected
// operations, which throw instead of jumping.

class LuaToJson {
 public:
  explicit LuaToJson(lua_State* L) : L(L) {}

  JsonValue value() {
    if (!checkstack(L, 8)) raise_lua_error(kNoStackRoom);
    const LuaTypeTag t = gettype(L, -1);
    JsonValue result;
    switch (t) {
      case LuaTypeTag::TNIL:
        break;
      case LuaTypeTag::TBOOLEAN:
        result = JsonValue::boolean(toboolean(L, -1));
        break;
      case LuaTypeTag::TNUMBER: {
        const double d = tonumber(L, -1);
        if (!std::isfinite(d)) raise_lua_error("a number that is not finite has no JSON form");
        result = JsonValue::number(d);
        break;
      }
      case LuaTypeTag::TSTRING:
        result = JsonValue::string(tostring(L, -1));
        break;
      case LuaTypeTag::TTABLE:
        result = table();
        break;
      default:
        raise_lua_error(std::string("Unhandled type for lua_to_jsvalue: ") + luaTypeTagName(t));
    }
    pop(L, 1);
    return result;
  }

  JsonValue table() {
    pushinteger(L, 1);
    gettable(L, -2);
    const bool firstIsNil = isnoneornil(L, -1);
    pop(L, 1);
    if (!firstIsNil) return array();
    pushnil(L);
    if (!next(L, -2)) return JsonValue::array({});
    pop(L, 2);
    return object();
  }

  JsonValue array() {
    Level level(*this);
    JsonValue::Array elements;
    for (lua_Integer i = 1;; ++i) {
      pushinteger(L, i);
      gettable(L, -2);
      if (isnoneornil(L, -1)) {
        pop(L, 1);
        break;
      }
      elements.push_back(value());
    }
    return JsonValue::array(std::move(elements));
  }

  JsonValue object() {
    Level level(*this);
    JsonValue::Object members;
    pushnil(L);
    while (next(L, -2)) {
      const LuaTypeTag keyType = gettype(L, -2);
      if (keyType != LuaTypeTag::TSTRING)
        raise_lua_error(std::string("JSON object keys must be strings, got type: ") + luaTypeTagName(keyType));
      std::string name = tostring(L, -2);
      JsonValue member = value();
      members.emplace_back(std::move(name), std::move(member));
    }
    return JsonValue::object(std::move(members));
  }

 private:
  // One table being converted: it must not be on the path already (a table
  // that contains itself), and the path must not be too deep.
  class Level {
   public:
    explicit Level(LuaToJson& walk) : walk_(walk) {
      const void* table = lua_topointer(walk.L, -1);
      for (const void* open : walk_.path_) {
        if (open == table) raise_lua_error("a table that contains itself has no JSON form");
      }
      if (static_cast<int>(walk_.path_.size()) >= kLuaConversionMaxDepth) raise_lua_error(kTooDeep);
      if (!checkstack(walk_.L, 8)) raise_lua_error(kNoStackRoom);
      walk_.path_.push_back(table);
    }
    ~Level() { walk_.path_.pop_back(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    LuaToJson& walk_;
  };

  lua_State* L;
  std::vector<const void*> path_;
};

// Runs a conversion out of Lua; on failure puts the stack back as it was.
template <class F>
JsonValue restoringStack(lua_State* L, F convert) {
  const int top = gettop(L);
  try {
    return convert();
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
}

}  // namespace

void raise_lua_error(const std::string& message) { throw LuaError(message); }

void push_text_list(lua_State* L, const std::vector<std::string>& texts) {
  callProtectedWith(L, protectedPushTextList, &texts, 1);
}

void push_text_record(lua_State* L, std::span<const TextField> fields) {
  callProtectedWith(L, protectedPushTextRecord, &fields, 1);
}

void push_param_records(lua_State* L, std::span<const std::pair<std::string, std::string>> params) {
  callProtectedWith(L, protectedPushParamRecords, &params, 1);
}

void set_text_field(lua_State* L, std::string_view name, std::string_view bytes) {
  pushstring(L, name);
  pushbytestring(L, bytes);
  settable(L, -3);
}

void push_json_value(lua_State* L, const JsonValue& value) { callProtectedWith(L, protectedPushJson, &value, 1); }

void push_xml_element(lua_State* L, const XmlElement& element) {
  callProtectedWith(L, protectedPushXml, &element, 1);
}

JsonValue lua_to_json_value(lua_State* L) {
  return restoringStack(L, [L] { return LuaToJson(L).value(); });
}

JsonValue lua_table_to_json_array(lua_State* L) {
  return restoringStack(L, [L] { return LuaToJson(L).array(); });
}

JsonValue lua_table_to_json_object(lua_State* L) {
  return restoringStack(L, [L] { return LuaToJson(L).object(); });
}

void jsonTextToLua(lua_State* L, std::string_view text) {
  JsonValue value;
  try {
    value = readJson(text);
  } catch (const JsonParseError& e) {
    throw InternalConsistencyError(std::string("json_to_table: ") + e.what());
  }
  push_json_value(L, value);
}

std::string luaToJsonText(lua_State* L) { return writeJson(lua_to_json_value(L)); }

void xmlTextToLua(lua_State* L, std::string_view text) {
  XmlElement root;
  try {
    root = readXmlRoot(text);
  } catch (const std::runtime_error& e) {
    throw InternalConsistencyError(std::string("simplexmldata_to_table: ") + e.what());
  }
  push_xml_element(L, root);
}

int json_to_table_routine(lua_State* L) {
  jsonTextToLua(L, fetch_param<std::string>(L, 1));
  return 1;
}

int table_to_json_routine(lua_State* L) {
  LuaModded::pushstring(L, luaToJsonText(L));
  return 1;
}

int simplexmldata_to_table_routine(lua_State* L) {
  xmlTextToLua(L, fetch_param<std::string>(L, 1));
  return 1;
}

}  // namespace tarnwick
