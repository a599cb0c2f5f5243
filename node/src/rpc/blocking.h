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

// Runs `job` on the blocking pool and waits for it; nothing when it threw.
template <typename F>
awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking(Context& cx, F job) {
  using R = std::invoke_result_t<F&>;
  auto [ep, r] = co_await boost::asio::co_spawn(
      cx.blocking, [job = std::move(job)]() mutable -> awaitable<R> { co_return job(); },
      boost::asio::as_tuple(boost::asio::use_awaitable));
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
  auto r = co_await on_blocking(cx, [p = std::move(*permit), job = std::move(job)]() mutable {
    Response out = job();
    p.release();
    return out;
  });
  if (!r) co_return err(500, "scan failed");
  co_return std::move(*r);
}

}  // namespace qvl::rpc
