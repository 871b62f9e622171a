-- sendchat.lua: adds the chat command /me, which the game spells /em.
-- "/me waves" goes out as "/em waves"; every other line goes out unchanged.

-- The chat line is the request parameter "graf".
local function chatLine(request)
  local params = parse_request_param_string(request.raw_input_params) or {}
  for _, param in ipairs(params) do
    if param.key == "graf" then
      return param.value
    end
  end
  return nil
end

return function(request)
  local line = chatLine(request)
  local rest = line and line:match("^/me (.*)$")
  if rest then
    return "//tarnwick:sendgraf:/em " .. rest
  end
  return ""
end
