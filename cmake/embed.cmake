# Pages are plain files under src/<area>/assets/; each becomes a C++ byte array at build time.
#   ht_embed(ht_admin src/admin/assets/console.html ht::admin kConsolePage)
# defines `extern const unsigned char kConsolePage[]` and `kConsolePageSize` in that namespace.
if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: IN, OUT, NS and NAME come on the command line.
  file(READ ${IN} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(WRITE ${OUT} "// Generated at build time from ${IN}.\n#include <cstddef>\nnamespace ${NS} {\n"
       "extern const unsigned char ${NAME}[];\nextern const std::size_t ${NAME}Size;\n"
       "const unsigned char ${NAME}[] = {\n${bytes}0};\nconst std::size_t ${NAME}Size = sizeof(${NAME}) - 1;\n}\n")
  return()
endif()

function(ht_embed target file ns name)
  set(in ${CMAKE_SOURCE_DIR}/${file})
  set(out ${CMAKE_BINARY_DIR}/embedded/${target}_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNS=${ns} -DNAME=${name} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${in} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
