#include "runtime/utilities/json_parse.h"

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "runtime/utilities/keyed_hash.h"
#include "runtime/utilities/text_cut.h"
#include "runtime/utilities/text_file.h"

namespace quiltra::runtime {
namespace {

using Json = nlohmann::ordered_json;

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

// An object member while its object is being read: unlike the ordered object's own pair (whose
// key is const), it moves without copying, so a growing member list never copies subtrees.
struct JsonMember {
  std::string key;
  Json value;
};

// Positions of an object's members by key, open-addressed under the process's SipHash key: keys
// chosen to collide under a known hash function do not collide here.
class JsonKeyIndex {
 public:
  bool empty() const { return used_ == 0; }
  void clear() {
    slots_ = {};
    used_ = 0;
  }

  // The position of the member named `key`, or nothing after recording `position` for it.
  std::optional<std::size_t> find_or_add(std::string_view key, std::span<const JsonMember> members,
                                         std::size_t position) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const auto hash = static_cast<std::uint32_t>(siphash13(process_hash_key(), key));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position_plus_one == 0) {
        slot = {static_cast<std::uint32_t>(position + 1), hash};
        ++used_;
        return std::nullopt;
      }
      if (slot.hash == hash && members[slot.position_plus_one - 1].key == key) {
        return slot.position_plus_one - 1;
      }
    }
  }

 private:
  struct Slot {
    std::uint32_t position_plus_one = 0;
    std::uint32_t hash = 0;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position_plus_one == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Builds the document from the parser's events as nlohmann's own builder does (members keep their
// first position, a repeated key takes the later value), in time linear in the text: an object's
// members are gathered in a buffer reused at its depth and moved into the object once, at its
// end, and its earlier keys are found through a keyed index once it has more than a few members
// (the ordered object searches its members one by one).
class JsonDocumentBuilder {
 public:
  explicit JsonDocumentBuilder(Json& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
  bool string(Json::string_t& v) { return value(std::move(v)); }
  bool binary(Json::binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) {
    Json& slot = place(nullptr);  // filled when the object ends
    frames_.push_back({&slot, true, 0});
    if (buffers_.size() < frames_.size()) buffers_.resize(frames_.size());
    return true;
  }
  bool key(Json::string_t& key) {
    Frame& frame = frames_.back();
    ObjectBuffer& buffer = buffers_[frames_.size() - 1];
    auto& members = buffer.members;
    std::optional<std::size_t> found;
    if (buffer.index.empty() && members.size() < INDEXED_FROM_MEMBERS) {
      for (std::size_t i = 0; i < members.size() && !found; ++i) {
        if (members[i].key == key) found = i;
      }
    } else {
      if (buffer.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i)
          buffer.index.find_or_add(members[i].key, members, i);
      }
      found = buffer.index.find_or_add(key, members, members.size());
    }
    if (found) {
      frame.member = *found;
    } else {
      frame.member = members.size();
      members.push_back({std::move(key), Json()});
    }
    return true;
  }
  bool end_object() {
    ObjectBuffer& buffer = buffers_[frames_.size() - 1];
    Json object = Json::object();
    // The ordered object's member vector, filled once at its final size.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(buffer.members.size());
    for (auto& member : buffer.members)
      members.emplace_back(std::move(member.key), std::move(member.value));
    buffer.members.clear();
    buffer.index.clear();
    *frames_.back().slot = std::move(object);
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json& slot = place(Json::array());
    frames_.push_back({&slot, false, 0});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string& last_token, const Exception& error) {
    // The parser reports a number beyond a double's range as out_of_range; every other error is
    // a parse_error.
    if constexpr (std::is_same_v<Exception, Json::out_of_range>) {
      throw JsonNumberRangeError(open_path(), last_token);
    } else {
      throw error;
    }
  }

 private:
  static constexpr std::size_t INDEXED_FROM_MEMBERS = 16;

  struct Frame {
    Json* slot;  // the array being filled, or where the object goes when it ends
    bool object;
    std::size_t member;  // the object member whose value is being read
  };
  struct ObjectBuffer {
    std::vector<JsonMember> members;
    JsonKeyIndex index;
  };

  // Puts a value where the parser is: the root, the current member or the next array element.
  // A container is not added to while a container inside it is open, so the slots that the open
  // frames point to stay where they are.
  Json& place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    const Frame& frame = frames_.back();
    if (!frame.object) {
      auto& elements = frame.slot->get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return elements.back();
    }
    Json& slot = buffers_[frames_.size() - 1].members[frame.member].value;
    slot = std::move(v);
    return slot;
  }
  bool value(Json v) {
    place(std::move(v));
    return true;
  }

  // Keys and array positions from the root to the value being read.
  Json open_path() const {
    Json loc = Json::array();
    for (std::size_t depth = 0; depth < frames_.size(); ++depth) {
      const Frame& frame = frames_[depth];
      if (frame.object) {
        const auto& members = buffers_[depth].members;
        if (frame.member < members.size()) loc.push_back(members[frame.member].key);
      } else {
        const std::size_t count = frame.slot->size();
        const bool innermost = depth + 1 == frames_.size();
        loc.push_back(innermost ? count : count - 1);
      }
    }
    return loc;
  }

  Json& root_;
  std::vector<Frame> frames_;
  std::deque<ObjectBuffer> buffers_;  // one per depth, reused by every object at that depth
};

}  // namespace

JsonTooDeepError::JsonTooDeepError(std::size_t byte)
    : ValueError(fmt::format("JSON nested deeper than {} levels at byte {}", MAX_JSON_DEPTH, byte)),
      byte_(byte) {}

JsonNumberRangeError::JsonNumberRangeError(nlohmann::ordered_json loc, std::string token)
    : ValueError(fmt::format("number out of range at {}: '{}'", truncated_text(loc.dump(), 256),
                             truncated_text(token, 64))),
      loc_(std::move(loc)),
      token_(truncated_text(token, 64)) {}

nlohmann::ordered_json parse_json(std::string_view text) {
  if (auto byte = first_bracket_too_deep(text, MAX_JSON_DEPTH)) throw JsonTooDeepError(*byte);
  Json document;
  JsonDocumentBuilder builder(document);
  Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  return document;
}

nlohmann::ordered_json read_json_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string text;
  try {
    text = read_text_file(path, max_bytes);
  } catch (const TextFileError& error) {
    throw JsonFileError(error.what());
  }
  try {
    return parse_json(text);
  } catch (const Json::exception& error) {
    throw JsonFileError(fmt::format("{} is not valid JSON: {}", path.string(), error.what()));
  } catch (const ValueError& error) {
    throw JsonFileError(fmt::format("{} is not valid JSON: {}", path.string(), error.what()));
  }
}

}  // namespace quiltra::runtime
