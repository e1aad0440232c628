-- Sends wrk's requests with pre-signed access tokens read from the file APP_TOKENS (one a line).
-- APP_METHOD and APP_PATH name the request. APP_DISTINCT=1 uses each token once (thread k takes
-- lines k, k+n, ...); otherwise each thread cycles through all of them from its own offset.
-- APP_ITEMS=N sends the body {"item_id": i} with i cycling through 1..N, one item per request.
local threads = {}

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  tokens = {}
  for line in io.lines(os.getenv("APP_TOKENS")) do tokens[#tokens + 1] = line end
  nthreads = tonumber(os.getenv("APP_THREADS") or "2")
  distinct = os.getenv("APP_DISTINCT") == "1"
  method = os.getenv("APP_METHOD") or "GET"
  path = os.getenv("APP_PATH") or "/v1/wallet"
  items = tonumber(os.getenv("APP_ITEMS") or "0")
  idx = tid
end

function request()
  local t = tokens[idx]
  local body = ""
  if items > 0 then body = '{"item_id":' .. (idx % items + 1) .. '}' end
  if distinct then
    idx = idx + nthreads
    if t == nil then
      -- out of fresh accounts: repeat the last one, which the server answers 400 (counted as non-2xx)
      t = tokens[#tokens]
    end
  else
    idx = idx % #tokens + 1
  end
  return wrk.format(method, path, { ["Authorization"] = "Bearer " .. t }, body)
end
