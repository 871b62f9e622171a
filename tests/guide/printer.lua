-- printer.lua: puts a small box at the top of every page.
-- The box shows the Tarnwick version and the page's path.

local function box(request)
  return '<div style="border: 2px solid teal; padding: 4px">'
    .. "Tarnwick " .. get_current_tarnwick_version()
    .. " | " .. request.path
    .. "</div>"
end

return function(request)
  local page = request.text
  -- Right after the <body> tag when the page has one, else at the start.
  local _, bodyEnd = page:find("<body[^>]*>")
  if bodyEnd then
    return page:sub(1, bodyEnd) .. box(request) .. page:sub(bodyEnd + 1)
  end
  return box(request) .. page
end
