# Embedding of the web UI files: every file under src/web_server/ui/ becomes an entry of
# BUILD_DIR in one generated source compiled into vornalt_core. The same file runs as a
# script (cmake -P) at build time to write that source, so editing a UI file rebuilds it.
# The self-update script is embedded the same way, as one text (TEXT_FILE mode).

# Writes OUT only when its text changes, so an unchanged input costs no recompilation.
function(vornalt_write_if_changed text)
  file(WRITE "${OUT}.new" "${text}")
  file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.new")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TEXT_FILE)
  file(READ "${TEXT_FILE}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "(char)0x\\1," bytes "${hex}")
  set(text "// Generated from ${TEXT_NAME} by cmake/embed.cmake; do not edit.\n")
  string(APPEND text "#include \"${TEXT_HEADER}\"\n\nnamespace ${TEXT_NAMESPACE} {\nnamespace {\n\n")
  string(APPEND text "constexpr char bytes[] = {${bytes}};\n\n}  // namespace\n\n")
  string(APPEND text "const std::string_view ${TEXT_SYMBOL}(bytes, sizeof bytes);\n\n")
  string(APPEND text "}  // namespace ${TEXT_NAMESPACE}\n")
  vornalt_write_if_changed("${text}")
  return()
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE ui_files RELATIVE "${UI_DIR}" "${UI_DIR}/*")
  list(SORT ui_files)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(rel IN LISTS ui_files)
    file(READ "${UI_DIR}/${rel}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    if(hex_len EQUAL 0)
      string(APPEND entries "    {\"${rel}\", std::string_view()},\n")
    else()
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "(char)0x\\1," bytes "${hex}")
      string(APPEND arrays "constexpr char file_${index}[] = {${bytes}};\n")
      string(APPEND entries "    {\"${rel}\", std::string_view(file_${index}, sizeof file_${index})},\n")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(text "// Generated from src/web_server/ui/ by cmake/embed.cmake; do not edit.\n")
  string(APPEND text "#include \"web_server/embedded.hpp\"\n\nnamespace corvane::web_server {\nnamespace {\n\n")
  string(APPEND text "${arrays}\nconstexpr EmbeddedFile files[] = {\n${entries}};\n\n}  // namespace\n\n")
  string(APPEND text "constinit const EmbeddedDir BUILD_DIR{std::span<const EmbeddedFile>(files)};\n\n")
  string(APPEND text "}  // namespace corvane::web_server\n")
  vornalt_write_if_changed("${text}")
  return()
endif()

file(GLOB_RECURSE VORNALT_UI_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/web_server/ui/*)
set(VORNALT_UI_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_ui.cpp)
add_custom_command(
  OUTPUT ${VORNALT_UI_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_CURRENT_SOURCE_DIR}/src/web_server/ui -DOUT=${VORNALT_UI_SOURCE}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VORNALT_UI_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the web UI files"
  VERBATIM)
target_sources(vornalt_core PRIVATE ${VORNALT_UI_SOURCE})

set(VORNALT_UPDATE_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/src/parts/cc/update_script.sh)
set(VORNALT_UPDATE_SCRIPT_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_update_script.cpp)
add_custom_command(
  OUTPUT ${VORNALT_UPDATE_SCRIPT_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DTEXT_FILE=${VORNALT_UPDATE_SCRIPT_FILE} -DTEXT_NAME=src/parts/cc/update_script.sh
          -DTEXT_NAMESPACE=corvane::parts::cc::program_control -DTEXT_SYMBOL=built_in_update_script
          -DTEXT_HEADER=parts/cc/self_update.hpp
          -DOUT=${VORNALT_UPDATE_SCRIPT_SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VORNALT_UPDATE_SCRIPT_FILE} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the self-update script"
  VERBATIM)
target_sources(vornalt_core PRIVATE ${VORNALT_UPDATE_SCRIPT_SOURCE})
