#pragma once
// The HTTP request and answer as routes and middleware see them (no transport types), and the
// failure a route throws to answer with a status and {"detail": ...}.

#include "runtime/system/unique_fd.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiltra::server {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // upper case, "GET"
  std::string target;  // path and query as received, "/detect?filter_virtual=false"
  HeaderList headers;  // names in lower case
  std::string body;
  // True once the client has closed its connection (and so will read no answer); empty when the
  // transport cannot tell. Called off the event loop, while the request is being answered.
  std::function<bool()> client_gone;

  // Whether the client is known to have gone: long work checks between its steps.
  bool abandoned() const { return client_gone && client_gone(); }
  std::string path() const;          // target without the query, percent-decoded
  std::string query_string() const;  // after '?', empty when none
  // The value of the first header of that (lower-case) name, empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The full address as the client asked for it: "http://<host><target>".
  std::string url() const;
};

// A body written by the connection straight from an open file: `length` bytes from `offset`, in
// chunks through one reused buffer, so that no file is ever held in memory whole.
struct FileBody {
  runtime::UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  HeaderList headers;
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, it is the body and `body` is ignored

  void set_header(std::string name, std::string value);
  std::string header(std::string_view name) const;
};

// A JSON answer; non-finite numbers are written as null.
HttpResponse json_response(const Json& body, int status = 200);
// {"detail": <detail>}; detail is text or a list of validation problems.
HttpResponse detail_response(int status, const Json& detail);
HttpResponse redirect_response(std::string location, int status = 307);

// Thrown by a route to answer `status` with {"detail": detail}.
class HTTPException : public std::runtime_error {
 public:
  HTTPException(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// Thrown by long work that stops because its client has gone (HttpRequest::abandoned()).
class ClientGone : public std::runtime_error {
 public:
  ClientGone() : std::runtime_error("The client closed the connection") {}
};

// The answer recorded for a request whose client had gone: nobody reads it.
HttpResponse abandoned_response();

std::string percent_decode(std::string_view text);
// The query's name=value pairs in order, '+' read as a blank, both sides percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::string status_reason(int status);

}  // namespace quiltra::server
