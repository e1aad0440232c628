# libFuzzer targets: fuzz/<name>.cpp -> fuzz_<name>, run by scripts/fuzz.sh (`make fuzz`).
# Boost's assertions go through src/http/boost_assert.cpp (see there for the one let pass).

function(ht_fuzz name)
  add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

include(cmake/fuzz_targets.cmake)
