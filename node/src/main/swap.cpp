// swap: runs the separate quorveler-swap program with the words after
// `swap`, on the same terminal, and ends with its exit status.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "main/commands.h"

extern char** environ;

namespace qvl::cli {

namespace {

constexpr const char* kSwapProgram = "quorveler-swap";

// The program beside the running executable when one is there, else the
// bare name for the PATH search.
std::string choose_program() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) {
    const std::filesystem::path beside = self.parent_path() / kSwapProgram;
    struct stat st {};
    if (::stat(beside.c_str(), &st) == 0) return beside.string();
  }
  return kSwapProgram;
}

}  // namespace

Outcome run_swap(const Cmd& c) {
  const std::string program = choose_program();
  const std::vector<std::string>& words = c.list("args");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  const int rc = program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return fails(
        "cannot run {} ({}); build the swap program from its own sources and put quorveler-swap beside "
        "quorveler-node or on your PATH",
        program, std::strerror(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) std::exit(1);
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace qvl::cli
