#include "web_app/request_pipeline.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/runtime/platform.h"

namespace rvlt {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view SERVER_NAME = "Ravolith-Local/1.0";
constexpr std::string_view HEAD_END = "\r\n\r\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}


// The parser refuses a head whose Content-Length is not a plain number before
// the gate could run. The routes judge that header themselves (the gate
// first; a GET never reads a body), so the head is read here from the raw
// bytes: the request line and the first X-RVLT-Token and Content-Length.
std::optional<RequestHead> head_from_raw(std::string_view raw) {
  const std::size_t end = raw.find(HEAD_END);
  if (end == std::string_view::npos) return std::nullopt;
  raw = raw.substr(0, end + 2);
  std::size_t line_end = raw.find("\r\n");
  const std::string_view request_line = raw.substr(0, line_end);
  const std::size_t first_blank = request_line.find(' ');
  const std::size_t second_blank = request_line.find(' ', first_blank + 1);
  if (first_blank == std::string_view::npos || second_blank == std::string_view::npos) return std::nullopt;
  RequestHead head;
  head.method = std::string(request_line.substr(0, first_blank));
  head.target = std::string(request_line.substr(first_blank + 1, second_blank - first_blank - 1));
  for (std::size_t start = line_end + 2; start < raw.size(); start = line_end + 2) {
    line_end = raw.find("\r\n", start);
    const std::string_view line = raw.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value(trim_chars(line.substr(colon + 1), " \t"));
    if (same_name(name, "X-RVLT-Token") && !head.token_header) head.token_header = value;
    if (same_name(name, "Content-Length") && !head.content_length) head.content_length = value;
  }
  return head;
}

std::string reason_of(int status) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::string(reason.data(), reason.size());
}

std::string status_line_and_server(int status, std::string_view date) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  head += "Server: ";
  head += SERVER_NAME;
  head += "\r\nDate: ";
  head += date;
  head += "\r\n";
  return head;
}

// The server's own short answer for what never reaches a route: a method it
// does not serve, or a request it cannot parse. Without the route headers.
WireAnswer framework_answer(int status, std::string_view explanation, bool with_body) {
  const std::string code = std::to_string(status);
  const std::string body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
      "<body><h1>Error response</h1><p>Error code: " +
      code + "</p><p>" + std::string(explanation) + "</p></body></html>\n";
  WireAnswer answer;
  answer.response.status = status;
  answer.response.content_type = "text/html;charset=utf-8";
  answer.head = status_line_and_server(status, http_date(std::chrono::system_clock::now()));
  answer.head += "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: ";
  answer.head += std::to_string(body.size());
  answer.head += "\r\n\r\n";
  if (with_body) answer.response.body = body;
  return answer;
}

// The head as the transport's parser reads it, or the framework's answer
// (none at all for a client that sent nothing).
std::optional<RequestHead> parse_head(std::string_view raw, WireAnswer& refusal) {
  if (raw.empty()) return std::nullopt;  // a client that sent nothing gets nothing
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
  // The routes bound the body, after the gate. (An unset limit would compare
  // below every length in this Beast version, so the largest value stands in.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  // What the client sent is all there is: a head cut short is judged as the
  // end of its stream.
  if (ec == http::error::need_more) {
    // A head still unfinished at the limit is too large, however it would go on.
    if (raw.size() >= MAX_HEAD_BYTES)
      ec = http::error::header_limit;
    else if (parser.got_some())
      parser.put_eof(ec);
    else
      ec = http::error::end_of_stream;
  }
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;

  if (!ec) {
    const auto& request = parser.get();
    RequestHead head;
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    if (auto token = request.find("X-RVLT-Token"); token != request.end()) head.token_header = std::string(token->value());
    if (auto length = request.find(http::field::content_length); length != request.end())
      head.content_length = std::string(length->value());
    return head;
  }
  if (ec == http::error::bad_content_length) {
    if (auto head = head_from_raw(raw)) return head;
  }
  if (ec == http::error::header_limit)
    refusal = framework_answer(431, "The request head is too large.", true);
  else if (ec != http::error::end_of_stream)
    refusal = framework_answer(400, "The request could not be read.", true);
  return std::nullopt;
}

// The upload route's pieces, taken from a reader of the whole body when the
// caller has no streamer.
BodyStreamer streamer_from(const BodyReader& read_body) {
  return [&read_body](std::uint64_t length, const ByteSink& sink) {
    if (length > MAX_BODY_BYTES) return false;
    std::unique_ptr<char[]> bytes = read_body(static_cast<std::size_t>(length));
    if (!bytes) return false;
    sink(std::string_view(bytes.get(), static_cast<std::size_t>(length)));
    return true;
  };
}

Response admitted_answer(Handler& handler, const RequestHead& head, const BodyReader& read_body,
                         const BodyStreamer& stream_body) {
  if (!handler._authorized(head)) return forbidden();  // the body, if any, is never read
  if (head.method == "GET") return handler.answer_get(head);
  if (path_of(head.target) == UPLOADS_PATH) return handler.answer_upload(head, stream_body);
  const std::size_t length = handler.content_length(head);
  std::unique_ptr<char[]> bytes = read_body(length);
  if (!bytes) throw InputError("The request body ended before its announced length.");
  return handler.answer_post(head, std::move(bytes), length);
}

}  // namespace

WireAnswer answer_request(Handler& handler, std::string_view raw_head, const BodyReader& read_body) {
  return answer_request(handler, raw_head, read_body, streamer_from(read_body));
}

WireAnswer answer_request(Handler& handler, std::string_view raw_head, const BodyReader& read_body,
                          const BodyStreamer& stream_body) {
  WireAnswer answer;
  const std::optional<RequestHead> head = parse_head(raw_head, answer);
  if (!head) {
    if (!answer.answered()) answer.response.status = 0;
    return answer;
  }
  if (head->method != "GET" && head->method != "POST")
    return framework_answer(501, "Unsupported method ('" + head->method + "').", head->method != "HEAD");
  try {
    answer.response = admitted_answer(handler, *head, read_body, stream_body);
  } catch (...) {
    answer.response = bad_request_for(std::current_exception());
  }
  answer.head = response_head(answer.response, http_date(std::chrono::system_clock::now()));
  return answer;
}

WireAnswer answer_request(Handler& handler, std::string_view raw_head, std::string_view body) {
  const auto read_body = [body](std::size_t length) -> std::unique_ptr<char[]> {
    if (body.size() < length) return nullptr;
    std::unique_ptr<char[]> bytes(new char[length + JSON_IN_PLACE_PADDING]);
    if (length > 0) std::memcpy(bytes.get(), body.data(), length);
    std::memset(bytes.get() + length, 0, JSON_IN_PLACE_PADDING);
    return bytes;
  };
  // Pieces of a fixed size, as the transport hands them over, so that the
  // tests see the upload route assemble a file from several pieces.
  const auto stream_body = [body](std::uint64_t length, const ByteSink& sink) {
    constexpr std::size_t PIECE = 64 * 1024;
    const std::string_view sent = body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length, body.size())));
    for (std::size_t at = 0; at < sent.size(); at += PIECE) sink(sent.substr(at, PIECE));
    return sent.size() == length;
  };
  return answer_request(handler, raw_head, read_body, stream_body);
}

std::pair<std::string_view, std::string_view> split_request(std::string_view raw) {
  const std::size_t end = raw.find(HEAD_END);
  if (end == std::string_view::npos) return {raw, {}};
  return {raw.substr(0, end + HEAD_END.size()), raw.substr(end + HEAD_END.size())};
}

std::string request_head_text(const RequestHead& head) {
  std::string text = head.method + " " + head.target + " HTTP/1.0\r\n";
  if (head.token_header) text += "X-RVLT-Token: " + *head.token_header + "\r\n";
  if (head.content_length) text += "Content-Length: " + *head.content_length + "\r\n";
  text += "\r\n";
  return text;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const std::tm utc = platform::utc_time(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday], utc.tm_mday,
                MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string response_bytes(const Response& response, std::string_view date) {
  std::string out = response_head(response, date);
  out += response.body;
  return out;
}

std::string response_head(const Response& response, std::string_view date) {
  std::string out = status_line_and_server(response.status, date);
  out.reserve(out.size() + 512);
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Security-Policy: default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace rvlt
