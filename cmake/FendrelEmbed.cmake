# Compiling files into the program as byte arrays.
#
# fendrel_embed(TARGET FILE SYMBOL) adds to TARGET
#   extern const unsigned char SYMBOL[];      // the bytes of FILE
#   extern const std::size_t SYMBOL_size;     // their number
# declared in the generated header "embedded/SYMBOL.h" (on TARGET's include
# path). Call it from the folder that creates TARGET.
include_guard(GLOBAL)

# Cached, so that every folder sees them after the first include.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(FENDREL_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "Python that runs the build's generators")
set(FENDREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed.py CACHE INTERNAL "cmake/embed.py")

function(fendrel_embed target file symbol)
  set(dir ${CMAKE_BINARY_DIR}/generated/embedded)
  add_custom_command(
    OUTPUT ${dir}/${symbol}.cpp ${dir}/${symbol}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${FENDREL_PYTHON} ${FENDREL_EMBED_SCRIPT} blobs ${dir}/${symbol}.cpp
            ${dir}/${symbol}.h "Embedded copy of ${file}" ${symbol}=${file}
    DEPENDS ${file} ${FENDREL_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/${symbol}.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
