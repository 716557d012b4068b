# Embeds every file under pages/ into the program at build time.
file(GLOB_RECURSE tavo_page_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/pages/*)
set(tavo_pages_cpp ${CMAKE_BINARY_DIR}/generated/pages_data.cpp)
add_custom_command(
  OUTPUT ${tavo_pages_cpp}
  COMMAND ${CMAKE_COMMAND} -DPAGES_DIR=${CMAKE_SOURCE_DIR}/pages -DOUT=${tavo_pages_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_pages.cmake
  DEPENDS ${tavo_page_files} ${CMAKE_SOURCE_DIR}/cmake/embed_pages.cmake
  COMMENT "Embedding pages")
add_library(tavo_pages STATIC ${tavo_pages_cpp})
target_include_directories(tavo_pages PUBLIC ${CMAKE_SOURCE_DIR}/src)
