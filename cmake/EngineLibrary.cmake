# libZVVideoEngine.so: the objects of every subsystem's static library, behind
# hidden visibility; only symbols marked ZV_EXPORT leave the library.
get_property(_parts GLOBAL PROPERTY ZV_ENGINE_PARTS)
set(_objects)
foreach(_part IN LISTS _parts)
  list(APPEND _objects $<TARGET_OBJECTS:${_part}>)
endforeach()
add_library(ZVVideoEngine SHARED ${_objects})
set_target_properties(ZVVideoEngine PROPERTIES LINKER_LANGUAGE CXX)
# The Metal render's shader library lives next to the engine library.
add_custom_command(TARGET ZVVideoEngine POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/platform/metal/daduvuda_macos.metallib
          $<TARGET_FILE_DIR:ZVVideoEngine>)
# External libraries stay needed before code calls them, BoringSSL first.
target_link_options(ZVVideoEngine PRIVATE "LINKER:--no-as-needed")
# Never unmapped once loaded: its singletons live until exit and its threads may
# still run its code after a host's dlclose.
target_link_options(ZVVideoEngine PRIVATE "LINKER:-z,nodelete")
# clang leaves a shared library's sanitizer runtime to the executable that loads it.
if(NOT (_zv_san AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  target_link_options(ZVVideoEngine PRIVATE "LINKER:--no-undefined")
endif()
target_link_libraries(ZVVideoEngine PRIVATE zv_deps)
set_target_properties(ZVVideoEngine PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION 0
  INSTALL_RPATH "${ZV_BORINGSSL_LIBDIR}")

# The public include folder (build/<tree>/include): the headers a host
# includes, copied from the source tree. A host puts only this folder on its
# include path and links libZVVideoEngine.so.
set(ZV_PUBLIC_HEADERS
  base/BaseLog.h
  base/ZVVideoEngineAppInfo.h
  core/ZVExport.h
  platform/audiotoolbox/OutputSettings.h
  platform/corevideo/PixelBuffer.h
  zvvideoengine/ZVVideoEngine.h
  zvvideoengine/api/ZVVideoEngineTypes.h)
set(ZV_PUBLIC_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
set(_copied)
foreach(_header IN LISTS ZV_PUBLIC_HEADERS)
  add_custom_command(OUTPUT ${ZV_PUBLIC_INCLUDE_DIR}/${_header}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/${_header} ${ZV_PUBLIC_INCLUDE_DIR}/${_header}
    DEPENDS ${PROJECT_SOURCE_DIR}/${_header})
  list(APPEND _copied ${ZV_PUBLIC_INCLUDE_DIR}/${_header})
endforeach()
add_custom_target(zv_public_headers ALL DEPENDS ${_copied})
add_dependencies(ZVVideoEngine zv_public_headers)
