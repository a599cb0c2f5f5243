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

// A block scan: a SCANS permit taken without waiting (503 when none is
// free), then `job` on the blocking pool. The permit moves into the job and
// is given back when the job ends, so a client that goes away cannot leave
// work running without a permit; the job sees `gone` and stops at its next
// block. A job that throws answers 500 "scan failed".
template <typename F>
awaitable<Response> blocking_scan(Context& cx, F job) {
  auto permit = cx.fx.scans.try_take();
  if (!permit) co_return err(503, kScansBusy);
  auto guarded = [p = std::move(*permit), job = std::move(job)]() mutable {
    Response out = job();
    p.release();
    return out;
  };
  auto r = co_await on_blocking(cx, std::move(guarded));
  if (!r) co_return err(500, "scan failed");
  co_return std::move(*r);
}

}  // namespace qvl::rpc
