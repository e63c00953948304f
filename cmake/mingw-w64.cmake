# Cross-compiles for 64-bit Windows with MinGW-w64 (posix thread model), every executable linked
# statically so that it runs without any DLL beside it. Libraries and headers come only from the
# MinGW sysroot and from the prefix that scripts/build-windows-deps fills; programs (pkg-config,
# generators) come from the build machine.
#
#   scripts/build-windows-deps
#   cmake -G Ninja -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake [-DPELORIN_WIN_DEPS=dir]
#
# Pelorin for Windows alone needs none of those libraries:
#   cmake -G Ninja -B build-winsender -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DPELORIN_WINDOWS_SENDER_ONLY=ON

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_pelorin_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_pelorin_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_pelorin_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_pelorin_triple}-windres)

if(NOT PELORIN_WIN_DEPS)
  if(DEFINED ENV{PELORIN_WIN_DEPS} AND NOT "$ENV{PELORIN_WIN_DEPS}" STREQUAL "")
    set(PELORIN_WIN_DEPS "$ENV{PELORIN_WIN_DEPS}")
  else()
    set(PELORIN_WIN_DEPS "$ENV{HOME}/.cache/pelorin-win-deps")
  endif()
endif()
# Pelorin for Windows alone needs no Windows libraries, only the header-only ones: without a
# prefix, one holding just those is made inside the build folder.
if(NOT EXISTS "${PELORIN_WIN_DEPS}/include-host" AND PELORIN_WINDOWS_SENDER_ONLY)
  set(PELORIN_WIN_DEPS "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${PELORIN_WIN_DEPS}/include-host" "${PELORIN_WIN_DEPS}/stamps"
       "${PELORIN_WIN_DEPS}/lib/cmake/nlohmann_json")
  file(CREATE_LINK /usr/include/boost "${PELORIN_WIN_DEPS}/include-host/boost" SYMBOLIC)
  file(CREATE_LINK /usr/include/nlohmann "${PELORIN_WIN_DEPS}/include-host/nlohmann" SYMBOLIC)
  file(COPY /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake
       DESTINATION "${PELORIN_WIN_DEPS}/lib/cmake/nlohmann_json")
  file(WRITE "${PELORIN_WIN_DEPS}/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" [=[
include(FindPackageHandleStandardArgs)
set(${CMAKE_FIND_PACKAGE_NAME}_CONFIG ${CMAKE_CURRENT_LIST_FILE})
find_package_handle_standard_args(nlohmann_json CONFIG_MODE)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include-host"
    INTERFACE_COMPILE_FEATURES cxx_std_11)
endif()
]=])
endif()
set(PELORIN_WIN_DEPS "${PELORIN_WIN_DEPS}" CACHE PATH
    "Prefix holding the static Windows libraries built by scripts/build-windows-deps")
# try_compile projects read this file again; they must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELORIN_WIN_DEPS)
if(NOT EXISTS "${PELORIN_WIN_DEPS}/stamps")
  message(WARNING "No Windows libraries in ${PELORIN_WIN_DEPS}: run scripts/build-windows-deps first")
endif()

set(CMAKE_FIND_ROOT_PATH "${PELORIN_WIN_DEPS}" "/usr/${_pelorin_triple}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost (Asio, Beast) and nlohmann-json are header-only and taken from the build machine through
# a folder that holds just them, as a system folder: /usr/include itself would put glibc's
# headers in front of MinGW's.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${PELORIN_WIN_DEPS}/include-host")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${PELORIN_WIN_DEPS}/include-host")
list(APPEND CMAKE_INCLUDE_PATH "${PELORIN_WIN_DEPS}/include-host")

# Only static libraries are built into the prefix; these make the find modules say so, which
# also gives OpenSSL::Crypto the system libraries a static libcrypto needs (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${PELORIN_WIN_DEPS}")
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config (libqrencode) must see the prefix's .pc files and nothing of the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${PELORIN_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# libstdc++, libgcc and winpthread go into the executable instead of DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

