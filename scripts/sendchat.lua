-- sendchat.lua: sees a chat line the player is sending. Returning "" sends
-- the line unchanged; "//tarnwick:sendgraf:" followed by a text sends that
-- text instead; any other text is answered to the browser without sending.
return function(request)
  return ""
end
