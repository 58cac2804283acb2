// web_app/page.h
//
// The page of the browser interface, compiled into the binary: index.html with
// the script files beside it put inline by the build (scripts/embed_page.cmake),
// so the server sends one document that loads nothing else. It holds the
// placeholders __TOKEN__, __ASSET_DEFAULTS__ and __LIMIT_DEFAULTS__ once each,
// and those of the program's own tables (__MODE_TABLE__, __RISK_BANDS__, the
// palette, the channel charts, the schema note's columns, the sensitivity
// defaults), which page_template (web_app/routes.h) fills once.
#pragma once

#include <string_view>

namespace rvlt {

extern const std::string_view INDEX_HTML;

}  // namespace rvlt
