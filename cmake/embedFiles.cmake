# Writes a C++ source that holds files as byte arrays and serves them through consoleFiles()
# (src/service/consoleFiles.h). Run by the build:
#   cmake -DMANIFEST=list.txt -DOUT=consoleFiles.cpp -P embedFiles.cmake
# Each line of the manifest: the path to serve the file at, a '|', the file.
file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} served)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  get_filename_component(extension "${path}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    set(type "text/plain; charset=utf-8")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "// ${path}\nconst unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND table "        {\"${served}\", \"${type}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.new"
  "// Made by cmake/embedFiles.cmake at build time; not to be edited.\n"
  "#include \"service/consoleFiles.h\"\n\nnamespace {\n\n${arrays}\n}  // namespace\n\n"
  "std::span<const EmbeddedFile> consoleFiles() {\n"
  "    static const EmbeddedFile files[] = {\n${table}    };\n"
  "    return files;\n}\n")
# Only a changed source is rebuilt.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
