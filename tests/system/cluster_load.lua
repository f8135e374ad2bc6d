-- wrk script of the cluster test: every request gets a User-Agent of its own (TAG-thread-n), so
-- that the test can find it in HAProxy's and the nodes' logs; every response is counted by the
-- second it arrived in and by which of the expected bodies it carries (or as bad: another
-- status, or a body that is none of them).
-- Environment: TAG, and BODIES, the files whose exact contents a body may have, ':'-separated.

local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

local prefix, sent, bodies = nil, 0, {}
seconds = {}  -- "epoch:version" -> responses; version 0 is a bad response

function init(args)
  prefix = (os.getenv("TAG") or "load") .. "-" .. id .. "-"
  local n = 0
  for path in string.gmatch(os.getenv("BODIES") or "", "[^:]+") do
    local f = assert(io.open(path, "rb"))
    n = n + 1
    bodies[f:read("*a")] = n
    f:close()
  end
end

function request()
  sent = sent + 1
  return wrk.format("GET", nil, { ["User-Agent"] = prefix .. sent })
end

function response(status, headers, body)
  local version = status == 200 and bodies[body] or 0
  local key = os.time() .. ":" .. version
  seconds[key] = (seconds[key] or 0) + 1
end

-- One line per second and version, then the totals, for the test to parse.
function done(summary, latency, requests)
  local all = {}
  for _, thread in ipairs(threads) do
    for key, n in pairs(thread:get("seconds")) do
      all[key] = (all[key] or 0) + n
    end
  end
  for key, n in pairs(all) do
    io.write(string.format("second %s %d\n", key, n))
  end
  local e = summary.errors
  io.write(string.format("total %d connect %d read %d write %d status %d timeout %d\n",
    summary.requests, e.connect, e.read, e.write, e.status, e.timeout))
end
