# The third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(RapidJSON QUIET)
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
