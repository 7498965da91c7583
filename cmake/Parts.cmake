# kavora_part(NAME STATIC|OBJECT SOURCES file... [PARTS part...] [LIBRARIES lib...] [TARGET name])
#
# The library of the folder kavora/NAME/ (target kavora-NAME unless TARGET names it),
# from its sources listed once, linking the lower parts PARTS and the outside
# libraries LIBRARIES. Its include path is its own view and those of PARTS:
# parts/NAME/kavora/NAME in the build tree is a link to kavora/NAME/, so every header
# is reached as <kavora/NAME/File.h> and a part sees no header of a part it
# does not link.
#
# OBJECT: the sources are compiled once, position independent, into
# kavora-NAME-objects; kavora-NAME is a static library of those objects, and
# the client library takes the same objects (KAVORA_<NAME>_OBJECTS).
# The include view of the folder kavora/NAME/: parts/NAME, holding kavora/NAME -> kavora/NAME/.
function(kavora_part_view name out)
  set(view ${PROJECT_BINARY_DIR}/parts/${name})
  file(MAKE_DIRECTORY ${view}/kavora)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/kavora/${name} ${view}/kavora/${name} SYMBOLIC)
  set(${out} ${view} PARENT_SCOPE)
endfunction()

function(kavora_part name kind)
  cmake_parse_arguments(PART "" "TARGET" "SOURCES;PARTS;LIBRARIES" ${ARGN})
  if(NOT PART_TARGET)
    set(PART_TARGET kavora-${name})
  endif()
  kavora_part_view(${name} view)
  set(sources "")
  foreach(source ${PART_SOURCES})
    list(APPEND sources ${PROJECT_SOURCE_DIR}/kavora/${name}/${source})
  endforeach()
  set(parts "")
  foreach(part ${PART_PARTS})
    list(APPEND parts ${KAVORA_PART_TARGET_${part}})
  endforeach()

  if(kind STREQUAL "OBJECT")
    add_library(${PART_TARGET}-objects OBJECT ${sources})
    set_target_properties(${PART_TARGET}-objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${PART_TARGET}-objects PUBLIC ${view})
    target_link_libraries(${PART_TARGET}-objects PUBLIC ${parts} ${PART_LIBRARIES})
    add_library(${PART_TARGET} STATIC $<TARGET_OBJECTS:${PART_TARGET}-objects>)
    set(KAVORA_PART_OBJECTS_${name} $<TARGET_OBJECTS:${PART_TARGET}-objects> PARENT_SCOPE)
  elseif(kind STREQUAL "STATIC")
    add_library(${PART_TARGET} STATIC ${sources})
  else()
    message(FATAL_ERROR "kavora_part(${name}): STATIC or OBJECT, not '${kind}'")
  endif()
  target_include_directories(${PART_TARGET} PUBLIC $<BUILD_INTERFACE:${view}>)
  target_link_libraries(${PART_TARGET} PUBLIC ${parts} ${PART_LIBRARIES})
  set(KAVORA_PART_TARGET_${name} ${PART_TARGET} PARENT_SCOPE)
  set(KAVORA_PART_VIEW_${name} ${view} PARENT_SCOPE)
endfunction()
