// Running work on the run time's blocking pool from a request's task.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "rpc/api.h"

namespace qvl::rpc {

// (Coroutines here take their work as parameters, which live in the
// coroutine's frame, and never as temporaries inside a co_await expression,
// whose lifetime GCC 12 gets wrong.)

template <typename F>
awaitable<std::invoke_result_t<F&>> run_job(F job) {
  co_return job();
}

// Runs `job` on the blocking pool and waits for it; nothing when it threw.
template <typename F>
awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking(Context& cx, F job) {
  using R = std::invoke_result_t<F&>;
  auto spawned = boost::asio::co_spawn(cx.blocking, run_job(std::move(job)),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [ep, r] = co_await std::move(spawned);
  if (ep) co_return std::nullopt;
  co_return std::optional<R>(std::move(r));
}

// A job under one of the server's permits: the permit taken without
// waiting (503 `busy` when none is free), then `job` on the blocking pool.
// The permit moves into the job and comes back with its answer, so a
// client that goes away cannot leave work running without a permit; it
// stays in `c.held` until the server has paid the job's processor time
// (added to `c.work_us`) from the budget. A job that throws answers 500
// `failed`.
template <typename F>
awaitable<Response> with_permit(Call& c, Permits& permits, std::string_view busy, std::string_view failed,
                                F job) {
  auto permit = permits.try_take();
  if (!permit) co_return err(503, busy);
  struct Done {
    Response answer;
    double work_us;
    Permit permit;
  };
  auto guarded = [p = std::move(*permit), job = std::move(job)]() mutable {
    WorkMeter meter;
    Response out = job();
    return Done{std::move(out), meter.elapsed_us(), std::move(p)};
  };
  auto r = co_await on_blocking(c.cx, std::move(guarded));
  if (!r) co_return err(500, failed);
  c.work_us += r->work_us;
  c.held = std::move(r->permit);
  co_return std::move(r->answer);
}

// A block scan: a SCANS permit (503 "busy: too many block scans in
// progress; retry shortly"); the job sees `c.gone` and stops at its next
// block. A job that throws answers 500 "scan failed".
template <typename F>
awaitable<Response> blocking_scan(Call& c, F job) {
  Response r = co_await with_permit(c, c.cx.fx.scans, kScansBusy, "scan failed", std::move(job));
  co_return r;
}

// A read from the store (a block, a header, a stripped block, a validator
// set, the snapshots of the checkpoint listing): a DISK_READS permit (503
// "busy: too many block reads in progress; retry shortly"), on the
// blocking pool, so that no worker, and no other client, waits for the
// disk or the decompression. A job that throws answers 500 "read failed".
template <typename F>
awaitable<Response> disk_read(Call& c, F job) {
  Response r = co_await with_permit(c, c.cx.fx.disk_reads, kReadsBusy, "read failed", std::move(job));
  co_return r;
}

}  // namespace qvl::rpc
