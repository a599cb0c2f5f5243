-- GET requests spread over many client addresses (the server trusts the
-- loopback proxy), so the per-address limiter does not refuse the load.
-- wrk -t4 -c64 -d10s -s spread.lua http://127.0.0.1:18545/status
local counter = 0
request = function()
  counter = counter + 1
  local ip = string.format("10.%d.%d.%d", math.floor(counter / 65536) % 256, math.floor(counter / 256) % 256, counter % 256)
  return wrk.format(nil, nil, { ["X-Forwarded-For"] = ip })
end
