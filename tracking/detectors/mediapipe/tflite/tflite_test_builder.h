/*
 * Tests describe a model by value in a TestGraph, and tflite_file turns it into the bytes of a
 * TFLite file. In between stands a tree of FlatObjects, made by the flat_ functions, in which
 * fields are keyed by schema number. FlatWriter writes the tree depth first into one growing
 * buffer: it reserves room for an object's offsets, writes the children behind it and then fills
 * the offsets in. Indexes in the description are not checked, so a test can also build a file the
 * reader must refuse.
 */
#pragma once
// Writes small TFLite files for tests: a FlatBuffer laid out front to back (tables before what
// they refer to), with the fields the reader and converter use.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quiltra::tracking::tflite::test_support {

// A FlatBuffer object: a table, a vector of scalars, a vector of objects, or a string.
struct FlatObject;
using FlatObjectPtr = std::shared_ptr<FlatObject>;
// Stored inline in its table, so the number of bytes is also the field's width there.
struct FlatScalar {
  std::vector<std::byte> bytes;
};
// `kind` decides which of the members below count; the writer ignores the others.
struct FlatObject {
  enum class Kind { TABLE, SCALARS, OBJECTS, STRING } kind = Kind::TABLE;
  // The ordered map makes fields come out in ascending number. A pointer held here must not be
  // null, because the writer dereferences it.
  std::map<int, std::variant<FlatScalar, FlatObjectPtr>> fields;  // TABLE
  std::vector<std::byte> data;                                    // SCALARS, STRING
  // The writer divides the data size by this to get the vector's length: 16 bytes of int32 give 4.
  std::size_t element_size = 1;                                   // SCALARS
  std::vector<FlatObjectPtr> objects;                             // OBJECTS
};

// T sets the stored width and must match the schema's field type, which is why callers name it
// explicitly. The bytes are copied in the host's order.
template <typename T>
FlatScalar flat_scalar(T value) {
  FlatScalar s{std::vector<std::byte>(sizeof(T))};
  std::memcpy(s.bytes.data(), &value, sizeof(T));
  return s;
}

inline FlatObjectPtr flat_table() { return std::make_shared<FlatObject>(); }

template <typename T>
FlatObjectPtr flat_vector(const std::vector<T>& values) {
  auto v = std::make_shared<FlatObject>();
  v->kind = FlatObject::Kind::SCALARS;
  v->element_size = sizeof(T);
  v->data.resize(values.size() * sizeof(T));
  // An empty vector may return a null data(), which memcpy must not be given even for size 0.
  if (!values.empty()) std::memcpy(v->data.data(), values.data(), v->data.size());
  return v;
}

inline FlatObjectPtr flat_objects(std::vector<FlatObjectPtr> objects) {
  auto v = std::make_shared<FlatObject>();
  v->kind = FlatObject::Kind::OBJECTS;
  v->objects = std::move(objects);
  return v;
}

// The text is kept without a terminator; the writer adds one that the length does not count.
inline FlatObjectPtr flat_string(const std::string& text) {
  auto v = std::make_shared<FlatObject>();
  v->kind = FlatObject::Kind::STRING;
  v->data.resize(text.size());
  std::memcpy(v->data.data(), text.data(), text.size());
  return v;
}

// Keeps no record of what it has written: an object reached twice is written twice, and a cycle
// would never end.
class FlatWriter {
 public:
  // The file: root offset, `identifier`, then the root table and everything it refers to.
  std::vector<std::byte> finish(const FlatObjectPtr& root, const char* identifier = "TFL3") {
    // Reserves the root offset and the 4-byte identifier, and discards the result of any earlier
    // call.
    out_.assign(8, std::byte{0});
    std::memcpy(out_.data() + 4, identifier, 4);
    const std::size_t at = write(root);
    // Filled in last, since the root's position is known only once its vtable has been written.
    // For tflite_file's model the vtable takes 14 bytes from 8 to 22, and padding puts the table
    // at 24.
    put<std::uint32_t>(0, static_cast<std::uint32_t>(at));
    return out_;
  }

 private:
  // Takes a position rather than a pointer because out_ may move as it grows. The bytes must
  // already exist; put does not extend the buffer.
  template <typename T>
  void put(std::size_t at, T value) {
    std::memcpy(out_.data() + at, &value, sizeof(T));
  }
  void align(std::size_t n) {
    while (out_.size() % n) out_.push_back(std::byte{0});
  }
  // `data` must not point into out_, since the resize may move the buffer before the copy.
  std::size_t append(const void* data, std::size_t size) {
    const std::size_t at = out_.size();
    out_.resize(at + size);
    if (size) std::memcpy(out_.data() + at, data, size);
    return at;
  }
  // Writes `object` and what it refers to; returns its position (a table's start, a vector's
  // length word).
  std::size_t write(const FlatObjectPtr& object) {
    switch (object->kind) {
      case FlatObject::Kind::SCALARS: {
        align(16);
        // Vector data aligned to 16 after the 4-byte length.
        out_.resize(out_.size() + 12);
        const auto length = static_cast<std::uint32_t>(object->data.size() / object->element_size);
        const std::size_t at = append(&length, 4);
        append(object->data.data(), object->data.size());
        return at;
      }
      case FlatObject::Kind::STRING: {
        align(4);
        const auto length = static_cast<std::uint32_t>(object->data.size());
        const std::size_t at = append(&length, 4);
        append(object->data.data(), object->data.size());
        // The terminator comes after the counted characters: "main" takes 4 bytes of length, 4 of
        // text and 1 zero.
        out_.push_back(std::byte{0});
        return at;
      }
      case FlatObject::Kind::OBJECTS: {
        align(4);
        const auto length = static_cast<std::uint32_t>(object->objects.size());
        const std::size_t at = append(&length, 4);
        const std::size_t slots = out_.size();
        // All slots are reserved before any child is written; otherwise the children would land
        // between them and the vector would not be contiguous.
        out_.resize(slots + 4 * object->objects.size());
        for (std::size_t i = 0; i < object->objects.size(); ++i) {
          const std::size_t child = write(object->objects[i]);
          // An offset counts from its own slot, not from the vector's start. With slots at 100 and
          // child 1 at 140, slot 104 receives 36. Children lie behind their slot, so the unsigned
          // difference cannot wrap.
          put<std::uint32_t>(slots + 4 * i, static_cast<std::uint32_t>(child - (slots + 4 * i)));
        }
        return at;
      }
      case FlatObject::Kind::TABLE:
        break;
    }
    // vtable, then the table: soffset, then each field (scalars inline, 4-byte offsets).
    int max_field = -1;
    for (const auto& [id, field] : object->fields) max_field = std::max(max_field, id);
    // Two header entries, then one for each number up to the highest. Numbers not in use keep 0,
    // which FlatBuffers reads as an absent field. A table without fields has max_field -1 and gets
    // just the header.
    std::vector<std::uint16_t> vtable(2 + max_field + 1, 0);
    // The first field starts at 4, behind the table's offset to its vtable.
    std::uint16_t size = 4;
    for (const auto& [id, field] : object->fields) {
      // Fields are packed without padding: in a tensor table the shape offset is at 4, the
      // one-byte type at 8 and the buffer number at 9. Values therefore have to be copied
      // bytewise, as put does.
      vtable[2 + id] = size;
      size += std::holds_alternative<FlatScalar>(field)
                  ? static_cast<std::uint16_t>(std::get<FlatScalar>(field).bytes.size())
                  : 4;
    }
    // The header entries are sizes in bytes: the vtable's own, and the table's including its first
    // 4 bytes.
    vtable[0] = static_cast<std::uint16_t>(2 * vtable.size());
    vtable[1] = size;
    align(4);
    const std::size_t vtable_at = append(vtable.data(), 2 * vtable.size());
    // A vtable with an odd number of entries ends halfway through a 4-byte word, so the table
    // needs its own alignment.
    align(4);
    const std::size_t table_at = out_.size();
    out_.resize(table_at + size);
    // Readers subtract this from the table's position. The vtable lies in front, so the value is
    // positive, for example 24 - 8 = 16.
    put<std::int32_t>(table_at, static_cast<std::int32_t>(table_at - vtable_at));
    for (const auto& [id, field] : object->fields) {
      const std::size_t at = table_at + vtable[2 + id];
      if (const auto* scalar = std::get_if<FlatScalar>(&field)) {
        std::memcpy(out_.data() + at, scalar->bytes.data(), scalar->bytes.size());
      }
    }
    // Children are appended behind the finished table, and each offset is filled in once its
    // child's position is known. The positions are indexes, so they stay valid while the recursion
    // grows out_.
    for (const auto& [id, field] : object->fields) {
      if (const auto* child = std::get_if<FlatObjectPtr>(&field)) {
        const std::size_t at = table_at + vtable[2 + id];
        const std::size_t child_at = write(*child);
        put<std::uint32_t>(at, static_cast<std::uint32_t>(child_at - at));
      }
    }
    return table_at;
  }

  std::vector<std::byte> out_;
};

// A TFLite graph described by value.
struct TestTensor {
  // The defaults let a test give just a name and a shape, which makes a FLOAT32 tensor without
  // data.
  TestTensor(std::string name, std::vector<std::int32_t> shape, std::int8_t type = 0,
             std::vector<std::byte> data = {}, FlatObjectPtr sparsity = nullptr)
      : name(std::move(name)),
        shape(std::move(shape)),
        type(type),
        data(std::move(data)),
        sparsity(std::move(sparsity)) {}
  std::string name;
  std::vector<std::int32_t> shape;
  std::int8_t type = 0;         // FLOAT32
  std::vector<std::byte> data;  // empty: no buffer data
  FlatObjectPtr sparsity;       // a SparsityParameters table, or none
};
// `inputs` and `outputs` are positions in TestGraph::tensors; an input of -1 stands for an omitted
// one.
struct TestOperator {
  TestOperator(std::int32_t code, std::string custom, std::vector<std::int32_t> inputs,
               std::vector<std::int32_t> outputs, FlatObjectPtr options = nullptr,
               std::vector<std::uint8_t> custom_options = {}, std::int32_t version = 1)
      : code(code),
        custom(std::move(custom)),
        inputs(std::move(inputs)),
        outputs(std::move(outputs)),
        options(std::move(options)),
        custom_options(std::move(custom_options)),
        version(version) {}
  std::int32_t code = 0;  // builtin code; 32 with `custom`
  std::string custom;
  std::vector<std::int32_t> inputs, outputs;
  FlatObjectPtr options;  // a builtin options table, or none
  std::vector<std::uint8_t> custom_options;
  std::int32_t version = 1;
};
struct TestGraph {
  std::vector<TestTensor> tensors;
  std::vector<TestOperator> operators;
  std::vector<std::int32_t> inputs, outputs;
};

template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

inline std::vector<std::byte> tflite_file(const TestGraph& graph) {
  std::vector<FlatObjectPtr> buffers{flat_table()};  // buffer 0: empty, by convention
  std::vector<FlatObjectPtr> tensors;
  for (const auto& t : graph.tensors) {
    auto table = flat_table();
    table->fields[0] = flat_vector(t.shape);
    table->fields[1] = flat_scalar<std::int8_t>(t.type);
    std::uint32_t buffer = 0;
    // Only tensors with data get a buffer of their own; the others share buffer 0. In a graph
    // whose second tensor alone has data, that tensor gets buffer 1.
    if (!t.data.empty()) {
      auto b = flat_table();
      // Stored as single bytes whatever the tensor's type, so the vector's length is the size in
      // bytes.
      b->fields[0] = flat_vector(std::vector<std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(t.data.data()),
          reinterpret_cast<const std::uint8_t*>(t.data.data()) + t.data.size()));
      buffer = static_cast<std::uint32_t>(buffers.size());
      buffers.push_back(b);
    }
    table->fields[2] = flat_scalar<std::uint32_t>(buffer);
    table->fields[3] = flat_string(t.name);
    if (t.sparsity) table->fields[6] = t.sparsity;
    tensors.push_back(table);
  }
  std::vector<FlatObjectPtr> codes, operators;
  std::map<std::pair<std::int32_t, std::string>, std::uint32_t> code_index;
  for (const auto& op : graph.operators) {
    // Operators with the same code and custom name share one entry. The version is not part of the
    // key, so the first such operator's version is the one written.
    const auto key = std::make_pair(op.code, op.custom);
    if (!code_index.count(key)) {
      auto code = flat_table();
      // The byte cannot hold more than 127, so code 150 is written as 127 here and as 150 in field
      // 3; the reader takes the larger.
      code->fields[0] = flat_scalar<std::int8_t>(static_cast<std::int8_t>(std::min(op.code, 127)));
      if (!op.custom.empty()) code->fields[1] = flat_string(op.custom);
      code->fields[2] = flat_scalar<std::int32_t>(op.version);
      code->fields[3] = flat_scalar<std::int32_t>(op.code);
      code_index[key] = static_cast<std::uint32_t>(codes.size());
      codes.push_back(code);
    }
    auto table = flat_table();
    table->fields[0] = flat_scalar<std::uint32_t>(code_index[key]);
    table->fields[1] = flat_vector(op.inputs);
    table->fields[2] = flat_vector(op.outputs);
    if (op.options) {
      table->fields[3] = flat_scalar<std::uint8_t>(1);  // the union type; the reader ignores it
      table->fields[4] = op.options;
    }
    if (!op.custom_options.empty()) table->fields[5] = flat_vector(op.custom_options);
    operators.push_back(table);
  }
  auto subgraph = flat_table();
  subgraph->fields[0] = flat_objects(tensors);
  subgraph->fields[1] = flat_vector(graph.inputs);
  subgraph->fields[2] = flat_vector(graph.outputs);
  subgraph->fields[3] = flat_objects(operators);
  subgraph->fields[4] = flat_string("main");
  auto model = flat_table();
  // The reader uses fields 1, 2 and 4 of this table; this one and the subgraph's name above are
  // written but not read.
  model->fields[0] = flat_scalar<std::uint32_t>(3);
  model->fields[1] = flat_objects(codes);
  model->fields[2] = flat_objects({subgraph});
  model->fields[4] = flat_objects(buffers);
  return FlatWriter().finish(model);
}

}  // namespace quiltra::tracking::tflite::test_support
