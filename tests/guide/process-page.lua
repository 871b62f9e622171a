-- process-page.lua: counts today's fights and shows the count on fight pages.
-- A fight starts when a page you asked for elsewhere (an adventure) leads
-- to /fight.php; the rounds after that are asked for on /fight.php itself.

return function(request)
  local page = request.text
  if request.path ~= "/fight.php" or not can_read_state() then
    return page
  end
  local fights = tonumber(get_state("day", "fights")) or 0
  if request.requestpath ~= "/fight.php" then
    fights = fights + 1
    set_state("day", "fights", tostring(fights))
  end
  return "<p>Fights today: " .. fights .. "</p>" .. page
end
