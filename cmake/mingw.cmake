# Cross toolchain: MinGW-w64 g++ with posix threads, static runtime, tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Where scripts/setup put the cross-built OpenSSL and PCRE2 and the header-only include folder.
if(DEFINED ENV{QV_CACHE})
  set(QV_CACHE "$ENV{QV_CACHE}" CACHE PATH "cache of cross-built dependencies")
else()
  set(QV_CACHE "$ENV{HOME}/.cache/quorvanta" CACHE PATH "cache of cross-built dependencies")
endif()
set(QV_MINGW_DEPS "${QV_CACHE}/mingw/deps.cmake")
if(NOT EXISTS "${QV_MINGW_DEPS}")
  message(FATAL_ERROR "${QV_MINGW_DEPS} is missing: run scripts/setup first")
endif()
include("${QV_MINGW_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QV_MINGW_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(_qv_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_qv_root}/scripts/wine-run")
