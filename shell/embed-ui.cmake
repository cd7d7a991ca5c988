# Writes OUT: a C++ source holding every file of DIR as bytes, looked up by
# name through tavrine::shell::embedded_ui_file(). Run at build time.
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char file${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the bundled page by embed-ui.cmake.
#include <string_view>
#include <optional>
#include <utility>

namespace tavrine::shell {
namespace {
${body}
const std::pair<std::string_view, std::string_view> files[] = {
${table}};
}  // namespace

std::optional<std::string_view> embedded_ui_file(std::string_view name) {
  for (const auto& [n, data] : files) {
    if (n == name) return data;
  }
  return std::nullopt;
}

}  // namespace tavrine::shell
")
file(RENAME ${OUT}.tmp ${OUT})
