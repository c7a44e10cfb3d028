# The third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(RapidJSON QUIET)
option(RAVO_STATIC_LIBS "Link the libraries that have no shared users in the process from their static archives" ON)
set(Boost_USE_STATIC_LIBS ${RAVO_STATIC_LIBS})
find_package(Boost 1.74 REQUIRED COMPONENTS program_options system)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
# Crypto++ only for single DES, which OpenSSL 3 keeps in its legacy provider.
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBTORRENT IMPORTED_TARGET libtorrent-rasterbar)
# RE2 matches the HTTP server's route patterns in linear time, without recursion.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# Start-up: the client core loaded 47 shared libraries, and their loading and
# symbol binding was a good third of the time from exec until the local API
# answers (Crypto++ alone, for one cipher, brought 30,000 symbol relocations).
# The libraries that nothing else in the process uses come from their static
# archives, into every program of the build alike, so that no process holds
# a library twice (protobuf's one registry, sqlite's one set of globals).
# libc, libstdc++, OpenSSL, libcurl, libtorrent, zlib and zstd stay shared:
# they receive the system's security updates, and libcurl and libtorrent,
# themselves shared, load OpenSSL, zlib and zstd anyway (libcurl when the
# first transfer needs it: ravo_curl below). A static archive
# takes its fixes only with our next build; that is the price for sqlite
# (which reads only the client's own stores) and libevent (which serves
# loopback clients only) as well as for the rest. Debian compiles its
# archives position-independent, as our programs are.
#
# ravo_link_archive(<imported target> ARCHIVES <names>... NEEDS <libraries>...):
# the target links the archives lib<name>.a, in that order, and what they need.
function(ravo_link_archive target)
  cmake_parse_arguments(ARG "" "" "ARCHIVES;NEEDS" ${ARGN})
  if(NOT RAVO_STATIC_LIBS)
    return()
  endif()
  set(archives)
  foreach(name ${ARG_ARCHIVES})
    find_library(RAVO_ARCHIVE_${name} NAMES lib${name}.a)
    if(NOT RAVO_ARCHIVE_${name})
      message(STATUS "lib${name}.a not found: ${target} stays a shared library")
      return()
    endif()
    list(APPEND archives ${RAVO_ARCHIVE_${name}})
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${archives} ${ARG_NEEDS})
  else()
    # One archive in place of the shared library, whatever the configuration.
    set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${archives})
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    foreach(config ${configs})
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} ${archives})
    endforeach()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_NEEDS})
  endif()
endfunction()

ravo_link_archive(protobuf::libprotobuf ARCHIVES protobuf NEEDS ZLIB::ZLIB Threads::Threads)
ravo_link_archive(PkgConfig::RE2 ARCHIVES re2 NEEDS Threads::Threads)
ravo_link_archive(PkgConfig::CRYPTOPP ARCHIVES crypto++ NEEDS Threads::Threads)
ravo_link_archive(SQLite::SQLite3 ARCHIVES sqlite3 NEEDS m ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
ravo_link_archive(PkgConfig::MINIZIP ARCHIVES minizip NEEDS ZLIB::ZLIB)
ravo_link_archive(PkgConfig::LIBEVENT ARCHIVES event_pthreads event NEEDS Threads::Threads)

# libcurl, for every program and test that transfers: its header, and the
# forwarders of platform/curl_library.cpp in place of the library, which they
# load when the first transfer needs it. libcurl.so.4 brings two dozen shared
# libraries of its own, and loading them at exec was the largest share of
# the client core's start. Link this target, never CURL::libcurl (a program
# linking both would load libcurl at exec again). The package still depends
# on libcurl (cmake/RavoInstall.cmake).
add_library(ravo_curl INTERFACE)
target_include_directories(ravo_curl INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(ravo_curl INTERFACE platform)

if(RAVO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(RAVO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# fmt and Boost as Debian ships them (a shared fmt, no automatic linking):
# their definitions go on every file, also on those of targets that do not
# link them, so that one precompiled header, which reads them, serves every
# target (cmake/RavoPch.cmake).
add_compile_definitions(FMT_SHARED BOOST_ALL_NO_LIB)
