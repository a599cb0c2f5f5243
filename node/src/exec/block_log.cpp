/*
 * Holds the process-wide log sink in one atomic pointer, stored with release and loaded with
 * acquire.
 */
#include "exec/block_log.h"

#include <atomic>

namespace qvl::exec {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }
LogSink log_sink() { return g_sink.load(std::memory_order_acquire); }

}  // namespace qvl::exec
