# Compile options shared by every target of ours.
add_library(zv_options INTERFACE)
target_compile_options(zv_options INTERFACE -Wall -Wextra)
if(ZV_WERROR)
  target_compile_options(zv_options INTERFACE -Werror)
endif()
target_compile_definitions(zv_options INTERFACE _GNU_SOURCE)

if(ZV_FUZZ)
  # Every library carries libFuzzer's coverage hooks; only harnesses link its main.
  set(_zv_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZV_SANITIZE STREQUAL "address")
  set(_zv_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZV_SANITIZE STREQUAL "thread")
  set(_zv_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZV_SANITIZE must be '', address or thread")
endif()
if(_zv_san)
  add_compile_options(${_zv_san})
  add_link_options(${_zv_san})
endif()

# Test executables share one precompiled GoogleTest header.
option(ZV_TEST_PCH "Precompile GoogleTest's headers for the tests" ON)

# A static library of one subsystem folder.
function(zv_static_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC zv_options)
  set_property(GLOBAL APPEND PROPERTY ZV_ENGINE_PARTS ${name})
endfunction()

# A GoogleTest executable. Its tests run as SHARDS ctest entries. With
# CONCURRENCY, suites whose name contains "Concurrency" run as one more entry
# labelled "concurrency" (also run under ThreadSanitizer). With MEDIA, its
# entries need the generated test media (the "media" fixture). With OWN_PCH it
# precompiles GoogleTest's headers itself (for compile definitions of its own).
function(zv_gtest name)
  cmake_parse_arguments(A "CONCURRENCY;MEDIA;OWN_PCH" "SHARDS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  set(_sources ${A_SOURCES})
  if(ZV_CONCURRENCY_ONLY)
    # The ThreadSanitizer tree compiles only the files that hold a concurrency
    # suite, and the files without tests (helpers they may need).
    set(_sources)
    foreach(_src IN LISTS A_SOURCES)
      get_filename_component(_abs "${_src}" ABSOLUTE)
      if(_abs MATCHES "\\.cpp$")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_abs}")
        file(STRINGS "${_abs}" _concurrency REGEX "Concurrency" LIMIT_COUNT 1)
        file(STRINGS "${_abs}" _tests REGEX "^ *(TYPED_)?TEST(_F|_P)?\\(" LIMIT_COUNT 1)
        if(_concurrency OR NOT _tests)
          list(APPEND _sources "${_src}")
        endif()
      else()
        list(APPEND _sources "${_src}")
      endif()
    endforeach()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zv_options GTest::gtest_main GTest::gmock)
  if(ZV_SANITIZE STREQUAL "address")
    # Test code itself runs under AddressSanitizer only: the engine's code keeps
    # UndefinedBehaviorSanitizer, and the tests compile a third faster.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  if(ZV_TEST_PCH)
    # GoogleTest's headers are parsed once per tree: the first test executable
    # precompiles them, the others of the same flags reuse its header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # No build time in the header: ccache can hash it (with its pch sloppiness).
      target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
    endif()
    get_property(_pch GLOBAL PROPERTY ZV_GTEST_PCH)
    if(_pch AND NOT A_OWN_PCH)
      target_precompile_headers(${name} REUSE_FROM ${_pch})
    else()
      target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      if(NOT _pch)
        set_property(GLOBAL PROPERTY ZV_GTEST_PCH ${name})
      endif()
    endif()
  endif()
  if(NOT ZV_CONCURRENCY_ONLY)
    math(EXPR _last "${A_SHARDS} - 1")
    foreach(i RANGE 0 ${_last})
      if(A_CONCURRENCY)
        set(_filter --gtest_filter=-*Concurrency*.*)
      else()
        set(_filter)
      endif()
      add_test(NAME ${name}.${i} COMMAND ${name} ${_filter})
      set_tests_properties(${name}.${i} PROPERTIES LABELS unit
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      if(A_MEDIA)
        set_tests_properties(${name}.${i} PROPERTIES FIXTURES_REQUIRED media)
      endif()
    endforeach()
  endif()
  if(A_CONCURRENCY)
    math(EXPR _last "${A_SHARDS} - 1")
    foreach(i RANGE 0 ${_last})
      add_test(NAME ${name}.concurrency.${i} COMMAND ${name} --gtest_filter=*Concurrency*.*)
      set_tests_properties(${name}.concurrency.${i} PROPERTIES LABELS concurrency
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      if(A_MEDIA)
        set_tests_properties(${name}.concurrency.${i} PROPERTIES FIXTURES_REQUIRED media)
      endif()
    endforeach()
  endif()
endfunction()
