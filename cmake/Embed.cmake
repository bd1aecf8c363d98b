# velmara_embed(<name> OUTPUT <file.cpp> FILES <symbol> <path> [<symbol> <path> ...])
#
# Generates a C++ source that defines, for each file, a function
#   std::span<const unsigned char> velmara::assets::<symbol>();
# holding the file's bytes. The header is src/common/assets.hpp.
function(velmara_embed name)
    cmake_parse_arguments(ARG "" "OUTPUT" "FILES" ${ARGN})
    set(pairs ${ARG_FILES})
    set(inputs "")
    set(args "")
    while(pairs)
        list(POP_FRONT pairs symbol path)
        list(APPEND inputs ${path})
        list(APPEND args "${symbol}=${path}")
    endwhile()
    string(REPLACE ";" "|" joined "${args}")
    add_custom_command(OUTPUT ${ARG_OUTPUT}
        COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${ARG_OUTPUT}" "-DENTRIES=${joined}"
                -P ${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake
        DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake
        COMMENT "Embedding assets"
        VERBATIM)
    add_custom_target(${name} DEPENDS ${ARG_OUTPUT})
endfunction()
