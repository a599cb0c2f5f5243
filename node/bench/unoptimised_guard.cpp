// Linked into `benchmarks_unoptimised` (cmake/qvl.cmake, qvl_bench_check):
// every benchmark's own code built at -O0 only to show that it still
// compiles and links. What it would measure is not the code that ships, so
// it runs only when asked to by QVL_BENCH_UNOPTIMISED=1, and then says so
// first. The figures come from each `<name>_bench` of the release tree
// (`make bench`).
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[maybe_unused]] const bool kAskedFor = [] {
  const char* asked = std::getenv("QVL_BENCH_UNOPTIMISED");
  if (asked == nullptr || std::strcmp(asked, "1") != 0) {
    std::fputs(
        "These benchmarks are built without optimisation, only to check that they compile and link: "
        "their figures would mean nothing. The measured ones are the <name>_bench binaries of the "
        "release tree (make bench); QVL_BENCH_UNOPTIMISED=1 runs this one all the same.\n",
        stderr);
    std::exit(2);
  }
  std::fputs("warning: built without optimisation; these figures are not measurements\n", stderr);
  return true;
}();

}  // namespace
