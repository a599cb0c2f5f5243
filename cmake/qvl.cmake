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

set(QVL_SAN_FLAGS "")
if(QVL_SANITIZE)
  set(QVL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

# qvl_module(<name> [DEPS ...] [PUBLIC_LIBS ...]): every .cpp of the folder.
function(qvl_module name)
  cmake_parse_arguments(M "" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qvl_${name} STATIC ${sources})
  target_include_directories(qvl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/node/src)
  target_compile_options(qvl_${name} PRIVATE ${QVL_WARNINGS})
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(qvl_${name} PUBLIC qvl_${dep})
  endforeach()
  target_link_libraries(qvl_${name} PUBLIC ${M_PUBLIC_LIBS} qvl_flags)
endfunction()

# qvl_test(<module> [DEPS ...] [LIBS ...]): one GoogleTest binary per module
# from every *_test.cpp of the folder, each test registered with CTest and
# labelled with the module's name.
function(qvl_test module)
  cmake_parse_arguments(T "" "" "DEPS;LIBS" ${ARGN})
  set(target ${module}_tests)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${QVL_WARNINGS})
  # Headers shared by the tests (support/...).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/node/tests)
  target_compile_definitions(${target} PRIVATE
    QVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QVL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${target} PRIVATE qvl_${dep})
  endforeach()
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${module}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# qvl_bench(<name> SOURCES ... [DEPS ...] [LIBS ...])
function(qvl_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name}_bench ${B_SOURCES})
  target_compile_options(${name}_bench PRIVATE ${QVL_WARNINGS})
  foreach(dep IN LISTS B_DEPS)
    target_link_libraries(${name}_bench PRIVATE qvl_${dep})
  endforeach()
  target_compile_definitions(${name}_bench PRIVATE QVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name}_bench PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qvl_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target `fuzz_<name>`.
function(qvl_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE ${QVL_WARNINGS} -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  foreach(dep IN LISTS F_DEPS)
    target_link_libraries(fuzz_${name} PRIVATE qvl_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QVL_FUZZ_TARGETS fuzz_${name})
endfunction()

# Flags every target inherits (sanitizers, fuzzing instrumentation).
add_library(qvl_flags INTERFACE)
if(QVL_SAN_FLAGS)
  target_compile_options(qvl_flags INTERFACE ${QVL_SAN_FLAGS})
  target_link_options(qvl_flags INTERFACE ${QVL_SAN_FLAGS})
endif()
if(QVL_FUZZ)
  target_compile_options(qvl_flags INTERFACE -fsanitize=fuzzer-no-link)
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
  target_compile_definitions(qvl_fmt_headers INTERFACE FMT_HEADER_ONLY=1)
  add_library(fmt::fmt ALIAS qvl_fmt_headers)
else()
  find_package(fmt REQUIRED)
endif()
