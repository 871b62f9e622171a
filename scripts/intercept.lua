-- intercept.lua: runs before the proxy fetches a page the browser asked
-- for. It returns the page to show and the URL that page stands for.
-- This one fetches the requested page as it is, through raw_submit_page,
-- which also runs process-page.lua on it.
return function(request)
  if request.requestpath == "/tarnwick-automation-script" then
    return "<html><body><p>No automation script is installed.</p></body></html>", "/tarnwick-automation-script"
  end
  local params = parse_request_param_string(request.raw_input_params) or {}
  if request.request_type == "GET" then
    -- A GET without parameters asks for the path alone (no lone "?").
    if #params == 0 then params = nil end
    return raw_submit_page("GET", request.requestpath, params)
  end
  return raw_submit_page("POST", request.requestpath, params)
end
