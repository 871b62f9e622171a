-- process-page.lua: sees every page fetched from the game server.
-- The main chunk returns the function that the proxy calls with one table:
-- request.text holds the text (bytes), request.path/query and
-- request.requestpath/requestquery the final and the requested URL, and
-- request.raw_input_params the printed parameter list. The function returns
-- the text to use instead; this one passes it through unchanged.
return function(request)
  return request.text
end
