# Benchmark drivers: bench/<name>.cpp -> bench_<name>, built with `make bench` (Release).
function(ht_bench name)
  add_executable(bench_${name} ${CMAKE_SOURCE_DIR}/bench/${name}.cpp)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${ARGN})
endfunction()
