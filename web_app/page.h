// web_app/page.h
//
// The page of the browser interface, compiled into the binary. It holds the
// placeholders __TOKEN__, __ASSET_DEFAULTS__ and __LIMIT_DEFAULTS__ once each.
#pragma once

#include <string_view>

namespace rvlt {

extern const std::string_view INDEX_HTML;

}  // namespace rvlt
