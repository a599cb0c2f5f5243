-- POST /tx of valid signed transfers (BODIES_FILE, one JSON text a line, as
-- rpc_serve --bodies writes it), spread over many client addresses; counts
-- the accepted (200) answers.
local bodies = {}
local counter = 0
local thread_id = 0
local threads = {}
setup = function(thread)
  thread:set("id", thread_id)
  thread_id = thread_id + 1
  table.insert(threads, thread)
end
init = function(args)
  for line in io.lines(os.getenv("BODIES_FILE")) do bodies[#bodies + 1] = line end
  counter = id * 7919
  accepted = 0
end
request = function()
  counter = counter + 1
  local ip = string.format("10.%d.%d.%d", math.floor(counter / 65536) % 256, math.floor(counter / 256) % 256, counter % 256)
  return wrk.format("POST", "/tx", { ["Content-Type"] = "application/json", ["X-Forwarded-For"] = ip },
                    bodies[(counter % #bodies) + 1])
end
response = function(status, headers, body)
  if status == 200 then accepted = accepted + 1 end
end
done = function(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("accepted") end
  io.write(string.format("accepted: %d (%.0f/s)\n", total, total / (summary.duration / 1e6)))
end
