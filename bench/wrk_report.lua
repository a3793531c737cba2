-- Runs the wrk script named by QUILLFEN_WRK_SCRIPT and, at the end, prints
-- one line of key=value pairs that the side-by-side driver reads:
-- requests, duration_s, p50_ms, p99_ms, max_ms and the failed calls by kind
-- (connect, read, write and timeout errors, answers that were not 2xx/3xx).
dofile(os.getenv("QUILLFEN_WRK_SCRIPT"))

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk: requests=%d duration_s=%.3f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f" ..
    " connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, summary.duration / 1e6,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
    e.connect, e.read, e.write, e.timeout, e.status))
end
