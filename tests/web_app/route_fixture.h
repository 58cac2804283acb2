// tests/web_app/route_fixture.h
//
// The route handler over a session whose asset library lives in a temporary
// directory, asked through the one request pipeline exactly as the transport
// asks it, only without a socket.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/support/harness.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

namespace rvlt::testing {

class RouteFixture : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv data_dir{"RVLT_ESP_DATA_DIR", dir.path().string()};
  std::unique_ptr<AppState> state = std::make_unique<AppState>();
  Handler handler = make_handler(*state);

  // A head as the page sends it; `with_token` false leaves the gate's header out.
  RequestHead head(std::string method, std::string target, bool with_token = true) const {
    RequestHead h;
    h.method = std::move(method);
    h.target = std::move(target);
    if (with_token) h.token_header = state->token();
    return h;
  }
  Response get(std::string target, bool with_token = true) {
    return answer_request(handler, request_head_text(head("GET", std::move(target), with_token)), "").response;
  }
  Response post(std::string target, const std::string& body, bool with_token = true) {
    RequestHead h = head("POST", std::move(target), with_token);
    h.content_length = std::to_string(body.size());
    return answer_request(handler, request_head_text(h), body).response;
  }
};

}  // namespace rvlt::testing
