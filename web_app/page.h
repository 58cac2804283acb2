// web_app/page.h
//
// The page of the browser interface, compiled into the binary. It holds the
// placeholders __TOKEN__, __ASSET_DEFAULTS__ and __LIMIT_DEFAULTS__ once each,
// and __MODE_TABLE__, which page_template (web_app/routes.h) fills once.
#pragma once

#include <string_view>

namespace rvlt {

extern const std::string_view INDEX_HTML;

}  // namespace rvlt
