# qel_embed(OUTPUT file.cc NAMES name... FILES path...)
# Generates a C++ source holding each file's bytes under the given name, regenerated when a file changes. The
# source defines `desktop::generated::kFiles` / `kFileCount` (see desktop/internal/embedded.h).
function(qel_embed)
  cmake_parse_arguments(E "" "OUTPUT" "NAMES;FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${E_OUTPUT}" "-DNAMES=${E_NAMES}" "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${E_NAMES}"
    VERBATIM)
endfunction()
