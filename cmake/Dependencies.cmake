# Third-party dependencies, all from Debian packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavfilter libavutil libswresample libswscale)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(OPENAL REQUIRED IMPORTED_TARGET openal)
find_package(ZLIB REQUIRED)

# BoringSSL lives beside the system OpenSSL under an android/ prefix; it must come
# first in every link line so that its SSL symbols win.
set(ZV_BORINGSSL_LIBDIR "/usr/lib/x86_64-linux-gnu/android" CACHE PATH "BoringSSL library directory")
set(ZV_BORINGSSL_INCDIR "/usr/include/android" CACHE PATH "BoringSSL include directory")
find_library(ZV_BORINGSSL_SSL NAMES ssl PATHS ${ZV_BORINGSSL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(ZV_BORINGSSL_CRYPTO NAMES crypto PATHS ${ZV_BORINGSSL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
add_library(zv_boringssl INTERFACE)
target_include_directories(zv_boringssl SYSTEM INTERFACE ${ZV_BORINGSSL_INCDIR})
target_link_libraries(zv_boringssl INTERFACE ${ZV_BORINGSSL_SSL} ${ZV_BORINGSSL_CRYPTO})
target_link_options(zv_boringssl INTERFACE "LINKER:-rpath,${ZV_BORINGSSL_LIBDIR}")

# One interface target carrying every external library in link order.
add_library(zv_deps INTERFACE)
target_link_libraries(zv_deps INTERFACE
  zv_boringssl PkgConfig::FFMPEG PkgConfig::JSONCPP PkgConfig::OPENAL ZLIB::ZLIB
  Threads::Threads ${CMAKE_DL_LIBS})

if(ZV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZV_BUILD_TESTS AND ZV_BUILD_BENCH AND NOT ZV_CONCURRENCY_ONLY)
  find_package(benchmark REQUIRED)
endif()
