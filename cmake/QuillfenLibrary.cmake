# quillfen_library(<name> [PUBLIC <deps>...] [PRIVATE <deps>...]
#                  [SOURCES <extra sources>...] [EXCLUDE <file names>...])
#
# One static library per folder of src/. Its sources are the folder's *.cc
# and internal/*.cc. Other code sees only the headers at the folder's top:
# they are reached through an include root of the library's own that holds
# links to those headers and nothing else, and that root is on the path only
# of what links the library. An include of a folder one does not link, or of
# another folder's internal/ header, therefore fails to build.
#
# Inside the library, "internal/x.h" names its own internal headers. Its
# tests link <name>_internal for the same view (with the libraries it
# links privately, which internal headers may use).
function(quillfen_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE;SOURCES;EXCLUDE")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cc)
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)

  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS headers)
    get_filename_component(leaf ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${folder}/${leaf} SYMBOLIC)
  endforeach()

  # "internal/x.h" through a root that holds the folder's internal/ alone,
  # so that no header at the folder's top can stand in for a system one.
  set(internal_root ${PROJECT_BINARY_DIR}/include/${name}_internal)
  file(REMOVE_RECURSE ${internal_root})
  file(MAKE_DIRECTORY ${internal_root})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/internal ${internal_root}/internal SYMBOLIC)
  endif()

  add_library(${name} STATIC ${sources} ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${root} PRIVATE ${internal_root})
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})

  add_library(${name}_internal INTERFACE)
  target_include_directories(${name}_internal INTERFACE ${internal_root})
  target_link_libraries(${name}_internal INTERFACE ${name} ${arg_PRIVATE})
endfunction()
