# The fuzz targets: fuzz/<name>_fuzz.cpp with its corpus in fuzz/corpus/<name>/.
# Both the libFuzzer build and the replayers of the normal build read this list.
set(KAVORA_FUZZ_TARGETS
  frame_decoder
  config
  profile
  command
  json_message
  http_request
  ban_file
  logged_in
)

# The sources of one target: its own file and the helpers it uses.
function(kavora_fuzz_sources name out)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(sources ${dir}/${name}_fuzz.cpp)
  if(name STREQUAL "profile" OR name STREQUAL "command" OR name STREQUAL "logged_in")
    list(APPEND sources ${dir}/StoreCheck.cpp)
  endif()
  if(name STREQUAL "command" OR name STREQUAL "json_message")
    list(APPEND sources ${dir}/CommandFixture.cpp)
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Links a target's executable: the server, and the client library for the
# targets that log in as a client does.
function(kavora_fuzz_link target name)
  target_link_libraries(${target} PRIVATE kavora)
  if(name STREQUAL "logged_in")
    target_link_libraries(${target} PRIVATE kavora-client)
  endif()
endfunction()
