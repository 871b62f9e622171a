-- update-datafiles.lua: runs after the game's data files have been
-- downloaded into cache/files/. It writes the digested files that the
-- scripts' data-file functions read from cache/data/:
--   recipes           any text, handed to get_recipes() unchanged
--   choice-spoilers   a printed list of entries, each a list of
--                     ("choice number", "<n>") and ("spoilers",
--                     "<printed list of texts>") pairs
--   pulverize-groups  a printed list of ("<label>", [<item>, ...]) pairs
-- This default writes each of them empty; a script that digests the
-- downloads writes the same files the same way.

-- Writes a whole file under a temporary name and renames it onto its own,
-- so that a reader never sees a half-written file.
local function replace_file(path, text)
  local temp = path .. ".tmp"
  local file = assert(io.open(temp, "wb"))
  assert(file:write(text))
  assert(file:close())
  assert(os.rename(temp, path))
end

replace_file("cache/data/recipes", "")
replace_file("cache/data/choice-spoilers", "[]")
replace_file("cache/data/pulverize-groups", "[]")
