-- GET /account/{address} over the synthetic state's addresses, spread over
-- many client addresses. ACCOUNTS_FILE: one address a line.
local addrs = {}
local counter = 0
init = function(args)
  for line in io.lines(os.getenv("ACCOUNTS_FILE")) do addrs[#addrs + 1] = line end
end
request = function()
  counter = counter + 1
  local ip = string.format("10.%d.%d.%d", math.floor(counter / 65536) % 256, math.floor(counter / 256) % 256, counter % 256)
  local a = addrs[(counter % #addrs) + 1]
  return wrk.format("GET", "/account/" .. a, { ["X-Forwarded-For"] = ip })
end
