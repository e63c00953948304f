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

# A page of pc/pages assembled with the parts it includes (cmake/AssemblePage.cmake) in the build
# folder, then embedded as NAME(). Every file under the pages folder is a dependency, so editing
# any part rebuilds the pages; a part added or removed is seen at the next build (CONFIGURE_DEPENDS).
function(pelorin_embed_page out_var name page)
  get_filename_component(dir ${page} DIRECTORY)
  get_filename_component(file ${page} NAME)
  file(GLOB_RECURSE parts CONFIGURE_DEPENDS ${dir}/*)
  set(assembled ${CMAKE_CURRENT_BINARY_DIR}/pages/${file})
  add_custom_command(
    OUTPUT ${assembled}
    COMMAND ${CMAKE_COMMAND} -DIN=${page} -DOUT=${assembled} -DDIR=${dir} -P ${PROJECT_SOURCE_DIR}/cmake/AssemblePage.cmake
    DEPENDS ${parts} ${PROJECT_SOURCE_DIR}/cmake/AssemblePage.cmake
    VERBATIM)
  pelorin_embed(out ${name} ${assembled})
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
