# Turns a file into a C++ source holding its bytes: std::string_view NAME().
function(pelorin_embed out_var name input)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DNAME=${name} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
