# Turns the page into a C++ source holding its bytes, so the binary serves it
# from memory with no file beside it.
#
# The page's script and style live in files of its own beside index.html, each named by
# a <script src="..."></script> element there; every such element is replaced
# by the file's text in a plain script element, so the served page is still one
# document that loads nothing else.
#
# -DINPUT=index.html -DOUTPUT=generated.cpp -DFOR_WINDOWS=ON|OFF
file(READ "${INPUT}" page)
get_filename_component(page_dir "${INPUT}" DIRECTORY)

# Puts each file that an element matching `pattern` names (the pattern's one
# group) in place of the element, as the text of a plain `tag` element.
function(inline_elements pattern tag)
  string(REGEX MATCHALL "${pattern}" elements "${page}")
  foreach(element IN LISTS elements)
    string(REGEX REPLACE "^${pattern}$" "\\1" name "${element}")
    file(READ "${page_dir}/${name}" text)
    # The text goes into the document as it is: a closing tag inside it would
    # end the element early.
    string(FIND "${text}" "</${tag}" closing_tag)
    if(NOT closing_tag EQUAL -1)
      message(FATAL_ERROR "${name} holds \"</${tag}\", which would end its ${tag} element")
    endif()
    string(REPLACE "${element}" "<${tag}>\n${text}</${tag}>" page "${page}")
  endforeach()
  set(page "${page}" PARENT_SCOPE)
endfunction()

inline_elements("<script src=\"([A-Za-z0-9_]+\\.js)\"></script>" script)
# The style sheet, likewise, becomes a style element in place of its link.
inline_elements("<link rel=\"stylesheet\" href=\"([A-Za-z0-9_]+\\.css)\">" style)

# The navigation note names the kind of computer the program was built for.
if(NOT FOR_WINDOWS)
  set(windows_note "stay on this Windows computer.")
  string(FIND "${page}" "${windows_note}" first)
  string(FIND "${page}" "${windows_note}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "the navigation note must say \"${windows_note}\" exactly once")
  endif()
  string(REPLACE "${windows_note}" "stay on this computer." page "${page}")
endif()

# The assembled page, also for a look by eye.
file(WRITE "${OUTPUT}.html" "${page}")
file(READ "${OUTPUT}.html" page_hex HEX)
string(LENGTH "${page_hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," page_bytes "${page_hex}")
file(WRITE "${OUTPUT}" "// Generated from web_app/page/; do not edit.\n#include <string_view>\nnamespace rvlt {\nstatic const char kPage[] = {${page_bytes} 0};\nextern const std::string_view INDEX_HTML{kPage, ${byte_count}};\n}  // namespace rvlt\n")
