# Shared build rules: warnings, dependencies and the qv_library() convention.
#
# A library folder holds module pairs (name.h / name.cpp); tests sit beside them as name_test.cpp and
# fuzzers as name_fuzzer.cpp. Code under a windows/ folder builds only in the Windows build, code under a
# posix/ folder (the other half of what each system does its own way) only in the others.

# ccache, when installed, keeps compiled objects across runs and across work trees of one repository
# (paths below the source folder are hashed relative to it).
# With precompiled headers, ccache needs the pch sloppiness and the compiler's help to see which
# precompiled header a file used: g++ names it in its preprocessed output (-fpch-preprocess), clang
# leaves the build time out of the header (-fno-pch-timestamp) so an identical one hashes the same.
# ccache's check of headers changed during a compile stays on: work trees share the cache, and an object
# built from a header that changed under it must never be stored under the new header's key.
find_program(QV_CCACHE ccache)
if(QV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_qv_launcher "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
                   "CCACHE_SLOPPINESS=pch_defines,time_macros" "${QV_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_qv_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_qv_launcher})
endif()

# Precompiled headers (QV_PCH): the heavy third-party headers, compiled once per build folder into two
# shared precompiled headers (code, and test programs with GoogleTest), reused by every file that
# includes Asio. Our own headers stay out (they change too often), and so does nlohmann-json (one file
# includes it). Off by default: with g++ 12 a file that includes Asio took as much compile time with
# the precompiled header as without it; the fuzz preset (clang) turns it on, which saves its build about
# an eighth (bench/README.md, "Build time").
option(QV_PCH "precompile the heavy third-party headers" OFF)
set(QV_PCH_HEADERS <algorithm> <array> <chrono> <cstdint> <cstring> <functional> <map> <memory> <optional>
                   <span> <string> <string_view> <system_error> <variant> <vector>
                   <asio.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
                   <asio/ssl.hpp> <fmt/format.h>)
set(QV_PCH_TEST_HEADERS ${QV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Optimisation flags for the test programs' own sources (e.g. -O1), after the build type's; the library
# code they test keeps the build's own level. Empty: the build type's level.
set(QV_TEST_OPTIMIZE "" CACHE STRING "optimisation flags of test programs' own sources")
# Test sources that keep the build type's level: at -O1 g++ 12 reports a false "may be used
# uninitialized" in them (a std::variant holding strings), which -Werror would make an error.
set(QV_TEST_OPTIMIZE_EXCEPT qv-link/error_test.cpp)

# Unity builds (QV_UNITY): a target's sources compiled QV_UNITY_BATCH at a time as one file, so the
# coroutine and Asio templates they share are instantiated and optimised once per batch instead of once
# per file. Small batches rather than whole targets: a CI machine has 2 cores, and one target compiled
# as a single file would leave one core idle at the end of the build.
option(QV_UNITY "compile each target's sources in batches (unity build)" OFF)
set(QV_UNITY_BATCH 4 CACHE STRING "source files per unity batch (0: the whole target)")
# Files that stay objects of their own: the Wine test link of the service (testing/wine-service) replaces
# their definitions at link time, which works only while each is a library member of its own.
set(QV_UNITY_EXCEPT qv-tunnel/windows/factory.cpp qv-service/windows/exit_roots.cpp)

# The linker (QV_LINKER, as -fuse-ld=<name>): lld links the native and fuzz builds' test programs, tools
# and fuzzers in about half the default linker's time. The MinGW build keeps ld.bfd: lld's MinGW driver
# linked its programs no faster. When the compiler cannot link with it (lld not installed), the default
# linker links.
if(WIN32)
  set(_qv_default_linker "")
else()
  set(_qv_default_linker lld)
endif()
set(QV_LINKER "${_qv_default_linker}" CACHE STRING "linker passed as -fuse-ld= when it works (empty: the compiler's default)")
if(QV_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${QV_LINKER}" QV_LINKER_${QV_LINKER}_WORKS)
  if(QV_LINKER_${QV_LINKER}_WORKS)
    add_link_options("-fuse-ld=${QV_LINKER}")
  else()
    message(STATUS "Linker ${QV_LINKER} not usable: linking with the compiler's default")
  endif()
endif()

set(QV_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 takes a coroutine frame's own operator delete for a mismatch once the frame's allocation is
  # inlined beside it (GCC bug 109224), in whichever file the optimiser happens to inline a coroutine.
  # Real mismatches are still caught at run time by the sanitizer build.
  list(APPEND QV_WARNINGS -Wno-mismatched-new-delete)
endif()
if(QV_PCH)
  # A target whose flags do not fit the shared precompiled header compiles without it (g++ says so).
  list(APPEND QV_WARNINGS -Wno-error=invalid-pch)
endif()
add_compile_options(${QV_WARNINGS})

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_TSAN)
  # ThreadSanitizer cannot share a program with AddressSanitizer.
  if(QV_SANITIZE OR QV_FUZZ)
    message(FATAL_ERROR "QV_TSAN cannot be combined with QV_SANITIZE or QV_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio's fences around handler calls are ones ThreadSanitizer does not understand (g++ refuses them);
  # the handler queues' own locks already order those calls.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
endif()
if(QV_FUZZ)
  # clang 14 cannot emit -fsanitize=function checks in coroutines ("cannot represent a difference
  # across sections"); that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -DQV_FUZZING=1)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# Every test takes seconds; a hang is cut short (the Windows tests under Wine get one more run).
set(QV_TEST_TIMEOUT 300)
if(WIN32)
  set(QV_TEST_TIMEOUT 90)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Debian's header-only libraries, made visible without the rest of /usr/include.
  set(QV_SYSINC "${CMAKE_BINARY_DIR}/sysinc")
  file(MAKE_DIRECTORY "${QV_SYSINC}")
  foreach(item asio.hpp asio nlohmann fmt)
    if(NOT EXISTS "${QV_SYSINC}/${item}")
      file(CREATE_LINK "/usr/include/${item}" "${QV_SYSINC}/${item}" SYMBOLIC)
    endif()
  endforeach()
  add_library(qv_thirdparty INTERFACE)
  target_include_directories(qv_thirdparty SYSTEM INTERFACE "${QV_SYSINC}" "${QV_PCRE2_PREFIX}/include"
                                                               "${QV_OPENSSL_PREFIX}/include")
  target_compile_definitions(qv_thirdparty INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
                                                        PCRE2_CODE_UNIT_WIDTH=8 PCRE2_STATIC)
  # Debian ships fmt for MinGW as headers only. Its compiled part is built once here, with the explicit
  # instantiations fmt's own library holds, instead of inline in every file that formats (FMT_HEADER_ONLY
  # took 5 of a small file's 7 CPU seconds).
  set(_qv_fmt_src "${CMAKE_BINARY_DIR}/qv-fmt.cpp")
  file(WRITE "${_qv_fmt_src}.new" [=[
// fmt's compiled part for the MinGW build, built once.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
]=])
  file(COPY_FILE "${_qv_fmt_src}.new" "${_qv_fmt_src}" ONLY_IF_DIFFERENT)
  add_library(qv-fmt STATIC "${_qv_fmt_src}")
  target_include_directories(qv-fmt SYSTEM PRIVATE "${QV_SYSINC}")
  target_link_libraries(qv_thirdparty INTERFACE qv-fmt
    "${QV_OPENSSL_PREFIX}/lib/libssl.a" "${QV_OPENSSL_PREFIX}/lib/libcrypto.a"
    "${QV_PCRE2_PREFIX}/lib/libpcre2-8.a"
    ws2_32 mswsock crypt32 iphlpapi bcrypt advapi32 user32 Threads::Threads)

  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  set(QV_GTEST_MAIN GTest::gtest_main)
  set(QV_GTEST GTest::gtest)
  set(QV_GMOCK GTest::gmock)
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
  find_package(fmt REQUIRED)
  find_package(GTest REQUIRED)
  add_library(qv_thirdparty INTERFACE)
  # Asio picks its allocation functions from macros that standard headers define, so files that include
  # a standard header before asio.hpp would disagree with files that don't; one fixed choice for all.
  target_compile_definitions(qv_thirdparty INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
                                                     PCRE2_CODE_UNIT_WIDTH=8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Asio only detects coroutines on clang with libc++; clang 14 works with libstdc++'s <coroutine>.
    target_compile_definitions(qv_thirdparty INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  endif()
  target_link_libraries(qv_thirdparty INTERFACE OpenSSL::SSL OpenSSL::Crypto PkgConfig::PCRE2 fmt::fmt
                                                 Threads::Threads)
  set(QV_GTEST_MAIN GTest::gtest_main)
  set(QV_GTEST GTest::gtest)
  set(QV_GMOCK GTest::gmock)
endif()

# Asio's own compiled code (io_context, reactors, error categories, asio::ssl's engine and context) is
# built once, in one file, rather than inline in every file that includes Asio
# (ASIO_SEPARATE_COMPILATION). It takes qv_thirdparty's definitions and include folders, so every file
# sees the same Asio configuration.
set(_qv_asio_src "${CMAKE_BINARY_DIR}/qv-asio.cpp")
set(_qv_asio_text "// Asio's and asio::ssl's compiled code, built once for every file that includes Asio.\n#include <asio/impl/src.hpp>\n#include <asio/ssl/impl/src.hpp>\n")
file(WRITE "${_qv_asio_src}.new" "${_qv_asio_text}")
file(COPY_FILE "${_qv_asio_src}.new" "${_qv_asio_src}" ONLY_IF_DIFFERENT)
add_library(qv-asio STATIC "${_qv_asio_src}")
target_compile_definitions(qv-asio PRIVATE $<TARGET_PROPERTY:qv_thirdparty,INTERFACE_COMPILE_DEFINITIONS>)
target_include_directories(qv-asio SYSTEM PRIVATE $<TARGET_PROPERTY:qv_thirdparty,INTERFACE_INCLUDE_DIRECTORIES>)
if(NOT WIN32)
  target_link_libraries(qv-asio PRIVATE OpenSSL::SSL)
endif()
target_compile_definitions(qv_thirdparty INTERFACE ASIO_SEPARATE_COMPILATION)
get_target_property(_qv_thirdparty_links qv_thirdparty INTERFACE_LINK_LIBRARIES)
set_target_properties(qv_thirdparty PROPERTIES INTERFACE_LINK_LIBRARIES "qv-asio;${_qv_thirdparty_links}")

include(GoogleTest)

# Sources of one folder tree, split into library sources, tests and fuzzers.
function(_qv_sources dir out_lib out_tests out_fuzzers)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(WIN32)
    list(FILTER all EXCLUDE REGEX "/posix/")
  else()
    list(FILTER all EXCLUDE REGEX "/windows/")
  endif()
  set(lib ${all})
  list(FILTER lib EXCLUDE REGEX "_(test|fuzzer|bench)\\.cpp$")
  list(FILTER lib EXCLUDE REGEX "/(testdata|tools)/")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzzer\\.cpp$")
  set(${out_lib} ${lib} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
  set(${out_fuzzers} ${fuzzers} PARENT_SCOPE)
endfunction()

# qv_library(<name> [NOT_FUZZED] [DEPS libs...] [TEST_DEPS libs...] [FUZZ_SKIP files...])
# Builds the folder's modules as a static library, its *_test.cpp files as one test program
# "<name>-tests" registered with CTest, and (fuzz preset) each *_fuzzer.cpp as a fuzzer.
# The fuzz preset compiles only what some fuzzer links: a NOT_FUZZED library is left out of it (headers
# only), and the FUZZ_SKIP files (paths relative to the folder) of the others. Nothing else changes: a
# fuzzer that comes to need a left-out file fails to link, naming what is missing, and the file is then
# taken off the list.
function(qv_library name)
  cmake_parse_arguments(arg "NOT_FUZZED" "" "DEPS;TEST_DEPS;FUZZ_SKIP" ${ARGN})
  _qv_sources("${CMAKE_CURRENT_SOURCE_DIR}" lib tests fuzzers)
  if(QV_FUZZ)
    if(arg_NOT_FUZZED)
      set(lib "")
    endif()
    foreach(f ${arg_FUZZ_SKIP})
      if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
        message(FATAL_ERROR "${name}: FUZZ_SKIP names ${f}, which does not exist")
      endif()
      list(REMOVE_ITEM lib "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endforeach()
  endif()
  if(lib)
    add_library(${name} STATIC ${lib})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC qv_thirdparty ${arg_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE qv_thirdparty ${arg_DEPS})
  endif()
  if(tests AND NOT QV_FUZZ)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} ${arg_TEST_DEPS} ${QV_GMOCK} ${QV_GTEST_MAIN})
    target_compile_definitions(${name}-tests PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                     QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Each test is labelled with its program, so that a run can pick programs (ctest -L).
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${QV_TEST_TIMEOUT} LABELS ${name}-tests
                                    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  if(QV_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(fname "${f}" NAME_WE)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE ${name} ${arg_TEST_DEPS})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY QV_FUZZERS ${fname})
      set_target_properties(${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzzers")
    endforeach()
  endif()
endfunction()

# Hosts of the shared precompiled headers: one for code, one for test programs (other flags, gtest).
function(_qv_pch_host name headers)
  set(src "${CMAKE_BINARY_DIR}/${name}.cpp")
  if(NOT EXISTS "${src}")
    file(WRITE "${src}" "// Compiles the precompiled header of ${name}.\n")
  endif()
  add_library(${name} STATIC "${src}")
  target_link_libraries(${name} PRIVATE qv_thirdparty ${ARGN})
  target_precompile_headers(${name} PRIVATE ${headers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND QV_CCACHE)
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# Whether a file of ours includes Asio, itself or through our headers (paths start at the repository
# root). Remembered per file for the configure run.
function(_qv_uses_asio file out)
  get_property(known GLOBAL PROPERTY "QV_ASIO:${file}" SET)
  if(NOT known)
    set_property(GLOBAL PROPERTY "QV_ASIO:${file}" OFF)  # an include cycle ends here
    set(uses OFF)
    if(EXISTS "${file}")
      file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
      foreach(line IN LISTS includes)
        if(line MATCHES "<asio[./]")
          set(uses ON)
        elseif(line MATCHES "\"([^\"]+)\"")
          _qv_uses_asio("${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1}" uses)
        endif()
        if(uses)
          break()
        endif()
      endforeach()
    endif()
    set_property(GLOBAL PROPERTY "QV_ASIO:${file}" ${uses})
  endif()
  get_property(uses GLOBAL PROPERTY "QV_ASIO:${file}")
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

# Every C++ target under this folder (recursively) into the list `out`.
function(_qv_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${sub}" NORMALIZE inside)
    if(inside)
      _qv_targets("${sub}" more)
      list(APPEND targets ${more})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The sources of target `t` (as the target names them) whose paths from the repository's root are in
# `paths`, into `out`.
function(_qv_listed_sources t paths out)
  get_target_property(dir ${t} SOURCE_DIR)
  get_target_property(sources ${t} SOURCES)
  set(listed "")
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE file)
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
    if(file IN_LIST paths)
      list(APPEND listed "${src}")
    endif()
  endforeach()
  set(${out} ${listed} PARENT_SCOPE)
endfunction()

# qv_finish_targets(): called once after every folder is added. Test programs (targets that link
# GoogleTest) get QV_TEST_OPTIMIZE. With QV_PCH, files that include Asio reuse the matching shared
# precompiled header; the others compile without one, since loading it costs them more than their own
# includes do (a file that sees Asio or GoogleTest gets their static objects emitted, used or not).
function(qv_finish_targets)
  _qv_targets("${PROJECT_SOURCE_DIR}" targets)
  if(QV_PCH)
    _qv_pch_host(qv-pch "${QV_PCH_HEADERS}")
    _qv_pch_host(qv-pch-tests "${QV_PCH_TEST_HEADERS}" ${QV_GMOCK} ${QV_GTEST})
    if(QV_TEST_OPTIMIZE)
      target_compile_options(qv-pch-tests PRIVATE ${QV_TEST_OPTIMIZE})
    endif()
  endif()
  # The build type's own optimisation level, for the test sources listed in QV_TEST_OPTIMIZE_EXCEPT.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(build_optimize UNIX_COMMAND "${CMAKE_CXX_FLAGS_${config}}")
  list(FILTER build_optimize INCLUDE REGEX "^-O")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^qv-(asio|fmt)$")
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    set(host qv-pch)
    if(type STREQUAL "EXECUTABLE" AND links MATCHES "GTest::")
      set(host qv-pch-tests)
      if(QV_TEST_OPTIMIZE)
        target_compile_options(${t} PRIVATE ${QV_TEST_OPTIMIZE})
        _qv_listed_sources(${t} "${QV_TEST_OPTIMIZE_EXCEPT}" listed)
        if(listed)
          set_property(SOURCE ${listed} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS ${build_optimize})
        endif()
      endif()
    endif()
    if(QV_UNITY)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
      _qv_listed_sources(${t} "${QV_UNITY_EXCEPT}" listed)
      if(listed)
        set_property(SOURCE ${listed} TARGET_DIRECTORY ${t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # A .cpp included into the batch's file counts as a header to g++, so a header's template
        # (a coroutine, a channel's Sender) instantiated with a type from that .cpp's anonymous
        # namespace draws this warning; it means nothing here, since each such type is used in one
        # file only. Every other warning stays an error.
        target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    if(NOT QV_PCH)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(with_pch "")
    set(without_pch "")
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE file)
      _qv_uses_asio("${file}" uses)
      if(uses)
        list(APPEND with_pch "${src}")
      else()
        list(APPEND without_pch "${src}")
      endif()
    endforeach()
    if(with_pch)
      target_precompile_headers(${t} REUSE_FROM ${host})
      if(without_pch)
        set_source_files_properties(${without_pch} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
      if(QV_CCACHE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        set_property(SOURCE ${with_pch} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS -fpch-preprocess)
      endif()
    endif()
  endforeach()
  # The fuzz preset's `fuzzers` target: every fuzzer and the libraries it links, without the testing tools
  # and benches that the default target also builds.
  get_property(fuzzers GLOBAL PROPERTY QV_FUZZERS)
  if(fuzzers)
    add_custom_target(fuzzers DEPENDS ${fuzzers})
  endif()
endfunction()
