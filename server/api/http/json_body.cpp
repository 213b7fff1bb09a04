#include "server/api/http/json_body.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/utilities/py_format.h"

namespace quiltra::server {
namespace {

// Offset of the first '[' or '{' outside a string that opens level max_depth + 1. The scan reads
// strings as the parser does up to the first syntax error, after which the parser reads nothing
// more, so the parser never nests deeper than this scan sees.
std::optional<std::size_t> first_bracket_too_deep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// Builds the document from the parser's events as nlohmann's own builder does (members keep their
// first position, a repeated key takes the later value), but finds an object's earlier keys
// through a hash index once the object has more than a few members: the ordered object type
// searches its members one by one, which makes a wide object cost the square of its width.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
  bool string(Json::string_t& v) { return value(std::move(v)); }
  bool binary(Json::binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) {
    frames_.push_back({&place(Json::object()), {}});
    return true;
  }
  bool key(Json::string_t& key) {
    Frame& frame = frames_.back();
    // The member vector of the ordered object, searched and appended to without its own search.
    auto& members = static_cast<Json::object_t::Container&>(frame.container->get_ref<Json::object_t&>());
    if (frame.index.empty() && members.size() < INDEXED_FROM_MEMBERS) {
      for (auto& member : members) {
        if (member.first == key) {
          pending_ = &member.second;
          return true;
        }
      }
    } else {
      if (frame.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
      }
      if (auto found = frame.index.find(key); found != frame.index.end()) {
        pending_ = &members[found->second].second;
        return true;
      }
      frame.index.emplace(key, members.size());
    }
    members.emplace_back(std::move(key), nullptr);
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    frames_.push_back({&place(Json::array()), {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  static constexpr std::size_t INDEXED_FROM_MEMBERS = 16;

  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> index;  // key -> member position, when built
  };

  // Puts a value where the parser is: the root, the pending member or the next array element.
  // Containers below the innermost one are not appended to while it is open, so the pointers on
  // the stack stay valid.
  Json& place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    Json& container = *frames_.back().container;
    if (container.is_array()) {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return elements.back();
    }
    *pending_ = std::move(v);
    return *pending_;
  }
  bool value(Json v) {
    place(std::move(v));
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
  Json* pending_ = nullptr;
};

}  // namespace

JsonTooDeepError::JsonTooDeepError(std::size_t byte)
    : ValueError(fmt::format("JSON nested deeper than {} levels at byte {}", MAX_JSON_DEPTH, byte)),
      byte_(byte) {}

Json parse_json_body(std::string_view body) {
  if (auto byte = first_bracket_too_deep(body, MAX_JSON_DEPTH)) throw JsonTooDeepError(*byte);
  Json document;
  DocumentBuilder builder(document);
  Json::sax_parse(body.begin(), body.end(), &builder);
  return document;
}

Json echoed_value(const Json& value) {
  auto printed = runtime::py_json_dumps_bounded(value, -1, MAX_ECHOED_CHARS);
  if (printed.complete) return value;
  return printed.text + "... [truncated]";
}

}  // namespace quiltra::server
