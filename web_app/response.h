// web_app/response.h
//
// What a route answers, before the transport writes it: status, content type,
// body and any extra headers (in order), and the JSON answer every route
// gives the same way. The transport adds the status line,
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

// A route's JSON answer: `json` is the whole body, already JSON text.
inline Response json_answer(std::string json) {
  Response answer;
  answer.content_type = "application/json; charset=utf-8";
  answer.body = std::move(json);
  return answer;
}

}  // namespace rvlt
