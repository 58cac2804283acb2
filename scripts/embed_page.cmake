# Turns the page into a C++ source holding its bytes, so the binary serves it
# from memory with no file beside it.
file(READ "${INPUT}" page_hex HEX)
string(LENGTH "${page_hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," page_bytes "${page_hex}")
file(WRITE "${OUTPUT}" "// Generated from web_app/page/index.html; do not edit.\n#include <string_view>\nnamespace rvlt {\nstatic const char kPage[] = {${page_bytes} 0};\nextern const std::string_view INDEX_HTML{kPage, ${byte_count}};\n}  // namespace rvlt\n")
