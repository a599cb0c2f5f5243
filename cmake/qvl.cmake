# Helpers shared by every module, test, benchmark and fuzz target.
#
# A module is one library target `qvl_<name>` built from the sources of
# node/src/<name>/; tests, benchmarks and fuzzers link the modules they use.

set(QVL_WARNINGS -Wall -Wextra)
if(QVL_WERROR)
  list(APPEND QVL_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports -Wrestrict and -Wstringop-overflow inside libstdc++'s
# std::string and vector code that is correct (known GCC 12 false positives);
# they are off in the optimised Release build only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QVL_WARNINGS "$<$<CONFIG:Release>:-Wno-restrict;-Wno-stringop-overflow>")
endif()

# The node-side modules (networking, the HTTP API, the node's loop, the
# store's files, the command line) and the desktop app's core, onboarding
# and update check build at -O0
# in the sanitized tree: a
# quarter of their compile time there, while their tests spend their time
# in the compute modules (signatures, execution, the state), which keep the
# preset's -O1.
set(QVL_SANITIZED_O0_MODULES node p2p rpc main store tools loadgen desktop_node desktop_main desktop_earn desktop_update)
# The modules of the wallet module's WebAssembly that build for size there
# (-Os): its record readers and writers, the light client, the proofs and
# the text codecs are most of its code, and none of them is where it spends
# its time. The signature schemes (crypto) keep the tree's -O2. With -Os
# here the module is about a quarter smaller (docs/PERFORMANCE.md).
set(QVL_WASM_SIZE_MODULES util json types smt light)
set(QVL_SAN_FLAGS "")
if(QVL_SANITIZE)
  set(QVL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

# Test binaries, and the libraries that ask for it, build as unity batches of
# QVL_UNITY_BATCH sources: the files of a module include the same headers and
# instantiate the same record codecs, which one batch compiles once. Each
# file's helpers therefore share one anonymous namespace with its batch
# neighbours and need names of their own within the module (or a shared
# header). Test binaries opt out with NO_UNITY, libraries opt in with UNITY
# once their files build together (for the libraries built on Asio's
# coroutines see QVL_COROUTINES below). QVL_UNITY=OFF builds everything
# file by file.
option(QVL_UNITY "Build the tests and the UNITY libraries as unity batches" ON)
set(QVL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# qvl_module(<name> [UNITY] [DEPS ...] [PUBLIC_LIBS ...]): every .cpp of the
# folder.
function(qvl_module name)
  cmake_parse_arguments(M "UNITY" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qvl_${name} STATIC ${sources})
  if(M_UNITY AND QVL_UNITY)
    set_target_properties(qvl_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QVL_UNITY_BATCH})
  endif()
  target_include_directories(qvl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/node/src)
  target_compile_options(qvl_${name} PRIVATE ${QVL_WARNINGS})
  if(QVL_SANITIZE AND name IN_LIST QVL_SANITIZED_O0_MODULES)
    target_compile_options(qvl_${name} PRIVATE -O0)
  endif()
  if(EMSCRIPTEN AND name IN_LIST QVL_WASM_SIZE_MODULES)
    target_compile_options(qvl_${name} PRIVATE -Os)
  endif()
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(qvl_${name} PUBLIC qvl_${dep})
  endforeach()
  target_link_libraries(qvl_${name} PUBLIC ${M_PUBLIC_LIBS} qvl_flags)
endfunction()

# GoogleTest and the headers most tests include, precompiled once per build
# tree and reused by every qvl_test() target (their flags are the same).
# Headers given here are seen by every test file; a test still includes what
# it uses, so that it builds without the precompiled header too.
function(qvl_test_pch)
  if(TARGET qvl_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/qvl_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled header of the tests is built from this empty unit.\n")
  endif()
  add_library(qvl_test_pch OBJECT ${src})
  set_target_properties(qvl_test_pch PROPERTIES QVL_TEST_CODE ON)
  qvl_test_settings(qvl_test_pch)
  target_link_libraries(qvl_test_pch PRIVATE qvl_util GTest::gtest)
  target_precompile_headers(qvl_test_pch PRIVATE
    <gtest/gtest.h> <cstdint> <filesystem> <fstream> <functional> <map> <optional>
    <random> <sstream> <string> <string_view> <vector>
    [["util/hex.h"]] [["json/json.h"]] [["crypto/hash.h"]])
endfunction()

# In the sanitized trees the tests' own sources are compiled without
# optimisation: they are compiled once and run once, the code under test
# keeps the tree's -O1 in its libraries, and the sanitizers check every
# access alike at either level. -O0 compiles a test unit in about 60% of
# the time for about a tenth more CPU time in the tests' run
# (docs/PERFORMANCE.md). Nor do they carry line tables (-g0, about a tenth
# of a test unit's compile time): a failed assertion names its file and
# line by itself, and a sanitizer's report still gives the line of every
# library frame and the function of a test's.
set(QVL_TEST_OPT "")
if(QVL_SANITIZE)
  set(QVL_TEST_OPT -O0 -g0)
endif()

# The compile settings every test target shares with the precompiled header.
function(qvl_test_settings target)
  target_compile_options(${target} PRIVATE ${QVL_WARNINGS} ${QVL_TEST_OPT})
  # Headers shared by the tests (support/...).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/node/tests)
  target_compile_definitions(${target} PRIVATE
    QVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QVL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    QVL_WASM_MODULE="${QVL_WASM_MODULE}"
    QVL_WASM_PORTABLE_MODULE="${QVL_WASM_PORTABLE_MODULE}")
endfunction()

# qvl_test(<module> [NO_UNITY] [ONE_PROCESS] [LABEL <label>] [DEPS ...] [LIBS ...]):
# one GoogleTest binary per module from every *_test.cpp of the folder, each
# test registered with CTest and labelled with the module's name, or with
# LABEL where several modules share one (the desktop app's folders:
# `desktop`). ONE_PROCESS registers the binary as a single CTest test, all
# its cases in one process: for tests whose every process pays a costly start
# (a virtual display and a web engine's processes), run through the target's
# CROSSCOMPILING_EMULATOR when it has one.
function(qvl_test module)
  cmake_parse_arguments(T "NO_UNITY;ONE_PROCESS" "LABEL" "DEPS;LIBS" ${ARGN})
  set(label ${module})
  if(T_LABEL)
    set(label ${T_LABEL})
  endif()
  set(target ${module}_tests)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${target} ${sources})
  set(unity ${QVL_UNITY})
  if(T_NO_UNITY)
    set(unity OFF)
  endif()
  set_target_properties(${target} PROPERTIES QVL_TEST_CODE ON
    UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE ${QVL_UNITY_BATCH})
  qvl_test_settings(${target})
  qvl_test_pch()
  target_precompile_headers(${target} REUSE_FROM qvl_test_pch)
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${target} PRIVATE qvl_${dep})
  endforeach()
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # ctest runs each case in a process of its own, and a position-independent
  # executable is relocated at every start: in the sanitized trees, with the
  # sanitizers' and the coverage counters' tables, a test binary holds about
  # half a million relative relocations, written into its data pages before
  # main. Linked at fixed addresses it keeps about nine thousand. Only the
  # test binaries (nothing that ships), only in the trees measured.
  if(QVL_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  qvl_test_costs()
  if(T_ONE_PROCESS)
    add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${target} PROPERTIES LABELS ${label})
    return()
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# The order of a parallel `ctest` run in a tree that has not run its tests
# yet. ctest -jN starts the tests in descending order of their cost, read
# from Testing/Temporary/CTestCostData.txt, which each run rewrites with the
# times it measured; a test it has no time for costs nothing and starts in
# declaration order, after those it has times for. Without the file (a fresh
# tree, as in CI) the few tests that take tens of seconds would start
# wherever they are declared, one of them possibly last, while the other
# jobs have nothing left to do. node/tests/costs.txt lists those tests with
# their seconds in a sanitized run, and configuring a tree that has no cost
# file of its own writes it there (without the comments); from then on ctest
# keeps the file as usual. A test renamed or gone is skipped by ctest; a new
# long test only needs a line in the table to start early in CI too.
function(qvl_test_costs)
  set(table ${PROJECT_SOURCE_DIR}/node/tests/costs.txt)
  set(file ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
  if(EXISTS ${file} OR NOT EXISTS ${table})
    return()
  endif()
  # One test a line, as ctest writes the file: name, number of runs, seconds.
  file(STRINGS ${table} lines REGEX "^[^# ]+ [0-9]+ [0-9.]+$")
  list(JOIN lines "\n" text)
  file(WRITE ${file} "${text}\n")
endfunction()

# The WebAssembly module that tests load under Node (`make wasm` builds it),
# one path for every test tree: the tests find it through QVL_WASM_MODULE.
set(QVL_WASM_MODULE "${PROJECT_SOURCE_DIR}/build/wasm/node/wasm/qvl_core.js"
    CACHE FILEPATH "The WebAssembly module that the wasm tests load (make wasm builds it)")
# Its crypto operations through the crypto library built without
# WebAssembly SIMD: the portable path (node/src/crypto/CMakeLists.txt).
set(QVL_WASM_PORTABLE_MODULE "${PROJECT_SOURCE_DIR}/build/wasm/node/wasm/qvl_crypto_portable.js"
    CACHE FILEPATH "The WebAssembly module of the crypto operations without SIMD (make wasm builds it)")

# qvl_test_program(<test target> <program target> <macro>): the test runs the
# program as a child process. The program is built with the test, in the
# same tree, and the test finds it through <macro>, a string literal with
# its path: the one place a test learns where a program is.
function(qvl_test_program test program macro)
  add_dependencies(${test} ${program})
  target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
endfunction()

# qvl_products(<dir> ...): the target `qvl_products`, every library, program
# and benchmark defined in the given folders and the folders below them.
# `make test` builds it in the GCC tree, so that GCC compiles all the code
# that ships or is measured with its warnings as errors, while the tests are
# compiled once, in the sanitized tree. The benchmarks are there as their
# compile check (qvl_bench_check), not as the binaries that are measured
# (QVL_MEASURED). Called once every folder is added.
function(qvl_products)
  set(dirs ${ARGN})
  set(products)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(measured ${t} QVL_MEASURED)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT measured)
        list(APPEND products ${t})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  add_custom_target(qvl_products)
  if(products)
    add_dependencies(qvl_products ${products})
  endif()
endfunction()

# qvl_bench(<name> SOURCES ... [DEPS ...] [LIBS ...] [INCLUDES ...]): the
# benchmark `<name>_bench`, built as its tree builds (the figures come from
# the release tree: `make bench`). It is not one of `qvl_products`, which
# builds the benchmarks' compile check instead (qvl_bench_check).
function(qvl_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS;INCLUDES" ${ARGN})
  qvl_bench_target(${name}_bench SOURCES ${B_SOURCES} DEPS ${B_DEPS} LIBS ${B_LIBS} INCLUDES ${B_INCLUDES})
  set_target_properties(${name}_bench PROPERTIES QVL_MEASURED ON)
endfunction()

# qvl_bench_check(<target> SOURCES ... [DEPS ...] [LIBS ...] [INCLUDES ...]):
# every benchmark's sources in one binary (node/bench/unoptimised/<target>),
# compiled as one unity unit (unless QVL_UNITY is off) at -O0 -g0 against
# the same libraries; only `qvl_products` builds it. A benchmark unit spends
# its compile time instantiating and optimising the code it measures, the
# same templates in every unit; `make test` needs to know only that each
# still compiles without a warning and links, which this proves for about a
# quarter of the CPU (docs/PERFORMANCE.md). So the benchmarks' file-local
# names must differ across node/bench, as a module's do for its batches.
# The binary refuses to run unless asked (node/bench/unoptimised_guard.cpp):
# its figures would be those of unoptimised code.
function(qvl_bench_check target)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS;INCLUDES" ${ARGN})
  qvl_bench_target(${target} SOURCES ${B_SOURCES} ${PROJECT_SOURCE_DIR}/node/bench/unoptimised_guard.cpp
                   DEPS ${B_DEPS} LIBS ${B_LIBS} INCLUDES ${B_INCLUDES})
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/unoptimised
    UNITY_BUILD ${QVL_UNITY} UNITY_BUILD_BATCH_SIZE 0)
  # After the build type's flags on the command line, so these win.
  target_compile_options(${target} PRIVATE -O0 -g0)
endfunction()

function(qvl_bench_target target)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS;INCLUDES" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_compile_options(${target} PRIVATE ${QVL_WARNINGS})
  target_include_directories(${target} PRIVATE ${B_INCLUDES})
  foreach(dep IN LISTS B_DEPS)
    target_link_libraries(${target} PRIVATE qvl_${dep})
  endforeach()
  target_compile_definitions(${target} PRIVATE QVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qvl_fuzz(<name> SOURCES ... [DEPS ...]): the libFuzzer target `fuzz_<name>`.
# Every target is one entry (QVL_FUZZ_TARGET, node/fuzz/fuzz_target.h) of
# one program, `qvl_fuzz`, built from every target's sources and
# fuzz_main.cpp, which chooses the target from the program's name:
# `fuzz_<name>` is a link to `qvl_fuzz` made beside it when it is linked,
# and the build target of that name builds the program. Each harness unit compiled the same headers' inline
# code and codec instantiations again under ASan, UBSan and the coverage
# instrumentation, and each program linked the same libraries: the program
# compiles the harnesses in unity batches of QVL_UNITY_BATCH (so a target's
# file-local names are its own, in qvl::fuzz::<name>_target) and links once
# (docs/PERFORMANCE.md, docs/fuzzing.md). A target whose sources define
# libFuzzer's hooks themselves (LLVMFuzzerTestOneInput, with its own
# LLVMFuzzerInitialize or custom mutator) is given STANDALONE and stays a
# program of its own.
#
# QVL_FUZZ_ONE_PROGRAM=OFF builds every target as a program of its own
# again (fuzz_main.cpp and its source), for long fuzzing of one target:
# libFuzzer clears and scans the whole program's coverage counters after
# each input, and the one program has all the targets' libraries (about
# 400,000 counters, where one target alone has 30,000 to 100,000), which
# costs a fast target up to two thirds of its executions
# (docs/PERFORMANCE.md). Names, links and scripts are the same either way.
option(QVL_FUZZ_ONE_PROGRAM "Build the fuzz targets as one program" ON)
function(qvl_fuzz name)
  cmake_parse_arguments(F "STANDALONE" "" "SOURCES;DEPS" ${ARGN})
  if(F_STANDALONE OR NOT QVL_FUZZ_ONE_PROGRAM)
    if(F_STANDALONE)
      add_executable(fuzz_${name} ${F_SOURCES})
    else()
      add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/node/fuzz/fuzz_main.cpp ${F_SOURCES})
    endif()
    qvl_fuzz_program(fuzz_${name})
    set(program fuzz_${name})
  else()
    if(NOT TARGET qvl_fuzz)
      add_executable(qvl_fuzz ${PROJECT_SOURCE_DIR}/node/fuzz/fuzz_main.cpp)
      set_target_properties(qvl_fuzz PROPERTIES UNITY_BUILD ${QVL_UNITY} UNITY_BUILD_BATCH_SIZE ${QVL_UNITY_BATCH})
      qvl_fuzz_program(qvl_fuzz)
    endif()
    target_sources(qvl_fuzz PRIVATE ${F_SOURCES})
    set(program qvl_fuzz)
    get_target_property(program_dir qvl_fuzz BINARY_DIR)
    if(CMAKE_CURRENT_BINARY_DIR STREQUAL program_dir)
      # The link is made again each time the program is linked. It is no
      # output of a build rule: CMake's Ninja generator already names the
      # path <folder>/fuzz_<name> after the target below, which only builds
      # the program.
      add_custom_command(TARGET qvl_fuzz POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E rm -f fuzz_${name}
        COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:qvl_fuzz> fuzz_${name}
        WORKING_DIRECTORY $<TARGET_FILE_DIR:qvl_fuzz> VERBATIM)
      add_custom_target(fuzz_${name})
    else()
      # A folder configured after the program's (desktop/fuzz) cannot add a
      # step to its link: its target makes the link beside the program,
      # once the program is built.
      add_custom_target(fuzz_${name} ALL
        COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:qvl_fuzz> fuzz_${name}
        WORKING_DIRECTORY $<TARGET_FILE_DIR:qvl_fuzz> VERBATIM)
    endif()
    add_dependencies(fuzz_${name} qvl_fuzz)
  endif()
  # The program's targets share most of their modules: each is linked once.
  get_target_property(linked ${program} LINK_LIBRARIES)
  foreach(dep IN LISTS F_DEPS)
    if(NOT qvl_${dep} IN_LIST linked)
      target_link_libraries(${program} PRIVATE qvl_${dep})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QVL_FUZZ_TARGETS fuzz_${name})
endfunction()

function(qvl_fuzz_program target)
  target_compile_options(${target} PRIVATE ${QVL_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()

# Flags every target inherits (sanitizers, fuzzing instrumentation).
add_library(qvl_flags INTERFACE)
if(QVL_SAN_FLAGS)
  target_compile_options(qvl_flags INTERFACE ${QVL_SAN_FLAGS})
  target_link_options(qvl_flags INTERFACE ${QVL_SAN_FLAGS})
endif()
# Code built on Asio's coroutines (a target with QVL_COROUTINES set): clang
# 14's function sanitizer cannot emit the type check of a coroutine's resume
# function ("Cannot represent a difference across sections"), and the
# dynamic-type (vptr) check probes memory through a pipe, which cannot be
# opened while the process is out of descriptors, as the peer network's
# accept-error test makes it on purpose; it then reports every error
# category it meets as an invalid object. The rest of UBSan stays on. Set on
# the target, not on its sources, so that its files still build in unity
# batches; these options come after the sanitizer flags.
if(QVL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(qvl_flags INTERFACE
    $<$<BOOL:$<TARGET_PROPERTY:QVL_COROUTINES>>:-fno-sanitize=function$<SEMICOLON>-fno-sanitize=vptr>)
endif()
# GCC 12 gives a coroutine's frame external linkage even when the coroutine
# holds a lambda or another type of no linkage, and -Wsubobject-linkage then
# reports the frame as a header type with an internal member: in a unity
# batch every source is an included file, so each coroutine that keeps a
# lambda across a suspension is reported, while the same file alone (the
# main file, exempt) is not. Off in the batches of QVL_COROUTINES targets
# only; every header is still checked in the other targets that include it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(qvl_flags INTERFACE
    $<$<AND:$<BOOL:$<TARGET_PROPERTY:QVL_COROUTINES>>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
endif()
# The fuzzers' coverage instrumentation goes into the code they link, not
# into test code (targets with QVL_TEST_CODE set): the sanitized tests run
# the same instrumented libraries, and their own sources gain nothing from
# counters that only libFuzzer reads.
if(QVL_FUZZ)
  target_compile_options(qvl_flags INTERFACE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:QVL_TEST_CODE>>>:-fsanitize=fuzzer-no-link>)
endif()

# The linker: lld where it is installed (scripts/install-deps installs it),
# for GCC and clang alike. Dozens of test, benchmark and fuzz binaries link
# the same static libraries, and ld.bfd is several times slower at it.
# QVL_LINKER=default keeps the compiler's own choice. Emscripten has its own.
set(QVL_LINKER "lld" CACHE STRING "Linker for native binaries: lld, gold or default")
if(NOT EMSCRIPTEN AND NOT QVL_LINKER STREQUAL "default")
  find_program(QVL_LINKER_PROGRAM NAMES ld.${QVL_LINKER})
  if(QVL_LINKER_PROGRAM)
    target_link_options(qvl_flags INTERFACE -fuse-ld=${QVL_LINKER})
  else()
    message(STATUS "ld.${QVL_LINKER} not found: the compiler's default linker is used")
  endif()
endif()

# Emscripten's compiler driver is a Python script that starts
# "${EMSDK_PYTHON:-python3}", the first python3 on PATH. Where that is a
# version manager's shim (pyenv's, on the machine measured) each start costs
# about 1.2 s of CPU more than the interpreter itself. The WebAssembly tree's
# compile and link steps therefore run it under the interpreter Debian's
# emscripten is packaged for (its scripts' own first line), unless
# EMSDK_PYTHON is set already. Its archive steps run the llvm-ar and
# llvm-ranlib of the compiler's LLVM directly: emar and emranlib are Python
# scripts that only pass their arguments on to them.
if(EMSCRIPTEN)
  set(QVL_EMSDK_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python that runs emscripten's scripts")
  if(NOT DEFINED ENV{EMSDK_PYTHON} AND EXISTS "${QVL_EMSDK_PYTHON}")
    foreach(lang C CXX)
      set(CMAKE_${lang}_COMPILER_LAUNCHER env EMSDK_PYTHON=${QVL_EMSDK_PYTHON} ${CMAKE_${lang}_COMPILER_LAUNCHER})
      set(CMAKE_${lang}_LINKER_LAUNCHER env EMSDK_PYTHON=${QVL_EMSDK_PYTHON})
    endforeach()
  endif()
  string(REGEX MATCH "^[0-9]+" qvl_llvm_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(QVL_LLVM_AR NAMES llvm-ar-${qvl_llvm_major} llvm-ar)
  find_program(QVL_LLVM_RANLIB NAMES llvm-ranlib-${qvl_llvm_major} llvm-ranlib)
  if(QVL_LLVM_AR AND QVL_LLVM_RANLIB)
    set(CMAKE_AR ${QVL_LLVM_AR})
    set(CMAKE_RANLIB ${QVL_LLVM_RANLIB})
  endif()
endif()

# fmt: the Debian library natively; in the WebAssembly build its headers in
# header-only mode, seen through a folder that holds nothing else so that no
# other host header leaks into the emscripten sysroot.
if(EMSCRIPTEN)
  set(QVL_FMT_INCLUDE ${CMAKE_BINARY_DIR}/fmt-include)
  file(MAKE_DIRECTORY ${QVL_FMT_INCLUDE})
  file(CREATE_LINK /usr/include/fmt ${QVL_FMT_INCLUDE}/fmt SYMBOLIC)
  add_library(qvl_fmt_headers INTERFACE)
  target_include_directories(qvl_fmt_headers SYSTEM INTERFACE ${QVL_FMT_INCLUDE})
  # Nothing in the pure core formats a floating-point number or reads the
  # locale's digit separator: without them fmt leaves out its float
  # formatting and the C++ library's locale and stream code, a fifth of
  # the wallet module.
  target_compile_definitions(qvl_fmt_headers INTERFACE FMT_HEADER_ONLY=1 FMT_STATIC_THOUSANDS_SEPARATOR=','
                             FMT_USE_FLOAT=0 FMT_USE_DOUBLE=0 FMT_USE_LONG_DOUBLE=0)
  add_library(fmt::fmt ALIAS qvl_fmt_headers)
else()
  find_package(fmt REQUIRED)
endif()
