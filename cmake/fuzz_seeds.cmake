# In the test build each fuzz target is linked with fuzz/replay/main.cpp instead of libFuzzer
# (seeds_<name>) and run over its committed seeds as the test fuzz_seeds_<name>.

function(ht_fuzz name)
  add_executable(seeds_${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay/main.cpp)
  target_include_directories(seeds_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(seeds_${name} PRIVATE ${ARGN})
  add_test(NAME fuzz_seeds_${name} COMMAND seeds_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
endfunction()

include(cmake/fuzz_targets.cmake)
