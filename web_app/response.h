// web_app/response.h
//
// What a route answers, before the transport writes it: status, content type,
// body and any extra headers (in order). The transport adds the status line,
// Server, Date and the fixed headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rvlt {

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace rvlt
