-- sentchat.lua: sees the game server's reply to a chat line that was sent
-- (request.text). Its results are not used.
return function(request)
end
