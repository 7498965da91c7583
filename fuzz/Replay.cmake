# Replayers for the normal (g++) build: each fuzz target linked with a small
# main that runs it over every file of its committed corpus, as a CTest test,
# so every test run replays every earlier finding.
include(${CMAKE_CURRENT_LIST_DIR}/Targets.cmake)

set(KAVORA_REPLAY_WORKDIR ${CMAKE_BINARY_DIR}/fuzz-replay-work)
file(MAKE_DIRECTORY ${KAVORA_REPLAY_WORKDIR})

foreach(name ${KAVORA_FUZZ_TARGETS})
  kavora_fuzz_sources(${name} sources)
  add_executable(kavora-replay-${name} ${sources} ${CMAKE_CURRENT_LIST_DIR}/ReplayMain.cpp)
  target_include_directories(kavora-replay-${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  kavora_fuzz_link(kavora-replay-${name} ${name})
  add_test(NAME fuzz-replay-${name}
    COMMAND kavora-replay-${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name}
    WORKING_DIRECTORY ${KAVORA_REPLAY_WORKDIR})
  set_tests_properties(fuzz-replay-${name} PROPERTIES TIMEOUT 300)
endforeach()

# Writes the seed corpus (fuzz/MakeCorpus.cpp); not a test.
if(TARGET kavora-client)
  add_executable(kavora-fuzz-make-corpus ${CMAKE_CURRENT_LIST_DIR}/MakeCorpus.cpp)
  target_link_libraries(kavora-fuzz-make-corpus PRIVATE kavora-client)
endif()

# A short soak against the real server binary of this build: hostile clients,
# well-behaved ones that must lose nothing, memory that must come back down,
# and connect/disconnect cycles that must leave no connection behind. A small
# quarantine lets a sanitizer build hand freed memory back, so its resident
# figure still means something.
if(TARGET kavora-soak AND TARGET kavora-server)
  add_test(NAME soak-short
    COMMAND kavora-soak --server $<TARGET_FILE:kavora-server> --seconds 40 --cycles 2000
    WORKING_DIRECTORY ${KAVORA_REPLAY_WORKDIR})
  # A server that starts while another test holds the client's shared-memory
  # object runs in with-client mode and stops when that object goes.
  set_tests_properties(soak-short PROPERTIES TIMEOUT 180 RESOURCE_LOCK KVR_SERVER_WITH_CLIENT
    ENVIRONMENT "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:quarantine_size_mb=4:allocator_release_to_os_interval_ms=200")
endif()
