-- parselog.lua: turns one ascension log (the page-load rows of one
-- ascension) into the parsed log that is uploaded. The main chunk returns
-- the parsed log, which must have a JSON form. This one lists the turns:
-- one {row, path, turns} entry per page whose status was stored, and
-- names the log's owner from the status stored last.

-- The "status" object of a stored API status text, or nil.
local function status_of(row, column)
  local text = get_line_text(row, column)
  if not text then return nil end
  local ok, api = pcall(json_to_table, text)
  if ok and type(api) == "table" and type(api.status) == "table" then return api.status end
  return nil
end

-- The key source of the upload's secret key: a random text made once and
-- kept in logs/parsed/upload-key, so that no password or cookie is used and
-- the maker's site sees the same key for every upload from this machine.
local function upload_key_source()
  local path = "logs/parsed/upload-key"
  local kept = io.open(path, "rb")
  if kept then
    local key = kept:read("*a")
    kept:close()
    if key and #key >= 32 then return key end
  end
  local random = assert(io.open("/dev/urandom", "rb"))
  local bytes = assert(random:read(16))
  random:close()
  local key = bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end)
  local file = assert(io.open(path, "wb"))
  assert(file:write(key))
  assert(file:close())
  return key
end

local turns = {}
local last_status = nil
for _, row in ipairs(get_log_lines()) do
  local status = status_of(row, "statusafter") or status_of(row, "statusbefore")
  if status then
    last_status = status
    turns[#turns + 1] = {
      row = row,
      path = get_url_path(get_line_text(row, "requestedurl") or ""),
      turns = tonumber(status.turnsplayed),
    }
  end
end

if last_status and last_status.playerid and last_status.name and last_status.ascensions then
  -- The status counts finished ascensions; the log is of the one after.
  set_log_info(tonumber(last_status.playerid), last_status.name, tonumber(last_status.ascensions) + 1,
               upload_key_source())
end

return turns
