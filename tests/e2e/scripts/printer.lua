-- printer.lua of the browser tests: puts a marked box in front of every
-- page, so that a test sees in the rendered page that printer.lua ran, for
-- which requested path, and can read the per-run shutdown key.
return function(request)
  local box = '<div id="tarnwick-test-box" data-path="' .. tostring(request.requestpath) ..
      '" data-key="' .. get_shutdown_secret_key() .. '">Box of the test printer.lua</div>'
  return box .. request.text
end
