# Third-party libraries, all from Debian packages (scripts/setup installs them).
# Each is exposed as one imported target named tessiva::<name>.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

add_library(tessiva::rapidjson INTERFACE IMPORTED)
target_compile_definitions(tessiva::rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

# Asio and Beast are compiled separately: their own functions (sockets, the reactor,
# errors, TLS, the HTTP parser, SHA-1, deflate) are compiled once in tessiva_boost_src
# instead of inline in each of the dozen units that use them, which took a fifth off
# each of those units (the WebSocket and DevTools files, the HTTP server). Built only
# when something links it.
# The fuzz build takes them from the main build with the other code its targets do not
# test (TESSIVA_FUZZ_LINK_BUILD, cmake/tessiva_module.cmake).
set(_boost_interface INTERFACE)
if(TESSIVA_FUZZ AND TESSIVA_FUZZ_LINK_BUILD)
  add_library(tessiva_boost_src STATIC IMPORTED GLOBAL)
  set_target_properties(tessiva_boost_src PROPERTIES IMPORTED_LOCATION ${TESSIVA_FUZZ_LINK_BUILD}/libtessiva_boost_src.a)
else()
  add_library(tessiva_boost_src STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/boost/asio_beast.cpp
                                                        ${CMAKE_CURRENT_LIST_DIR}/boost/asio_ssl.cpp)
  set(_boost_interface PUBLIC)
endif()
target_link_libraries(tessiva_boost_src ${_boost_interface} Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(tessiva_boost_src ${_boost_interface} BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW
                           BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(tessiva::boost INTERFACE IMPORTED)
target_link_libraries(tessiva::boost INTERFACE tessiva_boost_src)

add_library(tessiva::openssl INTERFACE IMPORTED)
target_link_libraries(tessiva::openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)

add_library(tessiva::re2 ALIAS PkgConfig::RE2)
add_library(tessiva::icu ALIAS PkgConfig::ICU)
add_library(tessiva::jsoncpp ALIAS PkgConfig::JSONCPP)
add_library(tessiva::curl ALIAS PkgConfig::CURL)
add_library(tessiva::zip ALIAS PkgConfig::LIBZIP)
add_library(tessiva::png ALIAS PkgConfig::PNG)
add_library(tessiva::zlib ALIAS ZLIB::ZLIB)

find_library(PAHO_MQTT3C paho-mqtt3c REQUIRED)
add_library(tessiva::paho INTERFACE IMPORTED)
target_link_libraries(tessiva::paho INTERFACE ${PAHO_MQTT3C})

if(NOT TESSIVA_FUZZ)
  find_package(GTest REQUIRED)
  if(TESSIVA_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# The programs, their tests and the benchmarks allocate through mimalloc. JSON values,
# workflow state and messages are many small blocks, and glibc's malloc spent a third of
# the time of reading a large document in taking and giving them back. The sanitizer
# builds keep their own allocator.
option(TESSIVA_MIMALLOC "Link the programs, tests and benchmarks with mimalloc" ON)
if(TESSIVA_MIMALLOC AND NOT TESSIVA_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  find_library(MIMALLOC_LIBRARY mimalloc REQUIRED)
  add_library(tessiva::allocator INTERFACE IMPORTED)
  # Nothing names its symbols, so the linker must keep it; ahead of libc, its malloc wins.
  target_link_libraries(tessiva::allocator INTERFACE "-Wl,--push-state,--no-as-needed" ${MIMALLOC_LIBRARY}
                                                     "-Wl,--pop-state")
endif()
