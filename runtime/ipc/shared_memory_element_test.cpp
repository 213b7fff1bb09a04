#include "runtime/ipc/shared_memory_element.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"

namespace quiltra::runtime {
namespace {

using testing::error_text;

using ::testing::HasSubstr;
using ::testing::StartsWith;

RecordType point_type() {
  return RecordType::packed({{"x", ScalarType::FLOAT64, {}, 0}, {"id", ScalarType::INT32, {2}, 0}});
}

bool shm_exists(const std::string& name) { return std::filesystem::exists("/dev/shm" + name); }

TEST(RecordType, PrintsLikeNumpyAndTravelsAsJson) {
  auto type = point_type();
  EXPECT_EQ(type.itemsize(), 16u);
  EXPECT_EQ(type.description(), "[('x', '<f8'), ('id', '<i4', (2,))]");
  nlohmann::ordered_json j = type;
  EXPECT_EQ(j.get<RecordType>(), type);
  RecordType padded({{"a", ScalarType::INT64, {}, 0}, {"b", ScalarType::UINT8, {}, 16}}, 24);
  EXPECT_EQ(padded.description(),
            "{'names': ['a', 'b'], 'formats': ['<i8', 'u1'], 'offsets': [0, 16], 'itemsize': 24}");
  EXPECT_THROW(RecordType({{"a", ScalarType::INT64, {}, 4}}, 8), ValueError);
}

TEST(SharedMemoryElement, OwnerAndAttachedHandleShareRecords) {
  auto owner = SharedMemoryElement::create(point_type(), false, {3});
  EXPECT_TRUE(owner.original());
  EXPECT_TRUE(owner.valid());
  EXPECT_FALSE(owner.first_data_written());
  EXPECT_FALSE(owner.retrieve_data().has_value());  // nothing written: no value, no error

  auto dto = nlohmann::ordered_json(owner.to_dto()).get<SharedMemoryElementDTO>();
  EXPECT_EQ(dto, owner.to_dto());
  auto attached = SharedMemoryElement::recreate(dto, true);
  EXPECT_FALSE(attached.original());

  RecordArray data(point_type(), {3});
  for (std::size_t i = 0; i < 3; ++i) {
    data.set<double>("x", 1.5 * i, i);
    data.set<std::int32_t>("id", 7, i, 1);
  }
  owner.put_data(data);
  auto copy = attached.retrieve_data();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->shape(), (std::vector<std::size_t>{3}));
  EXPECT_EQ(copy->get<double>("x", 2), 3.0);
  EXPECT_EQ(copy->get<std::int32_t>("id", 2, 1), 7);
  EXPECT_TRUE(attached.first_data_written());
}

TEST(SharedMemoryElement, ShapeAndTypeChecks) {
  auto one = SharedMemoryElement::create(point_type(), false);
  auto single = RecordArray::single(point_type());
  single.set<double>("x", 2.5);
  one.put_data(single);  // a record without dimensions fits a one-record element
  auto back = one.retrieve_data();
  EXPECT_TRUE(back->shape().empty());
  EXPECT_EQ(back->get<double>("x"), 2.5);

  auto three = SharedMemoryElement::create(point_type(), false, {3});
  EXPECT_EQ(error_text<ValueError>([&] { three.put_data(RecordArray(point_type(), {2})); }),
            "Array shape (2,) does not match SharedMemoryElement shape (3,)");
  auto other = RecordType::packed({{"x", ScalarType::FLOAT32, {}, 0}});
  EXPECT_EQ(error_text<ValueError>([&] { three.put_data(RecordArray(other, {3})); }),
            "Array dtype [('x', '<f4')] does not match SharedMemoryElement dtype [('x', '<f8'), "
            "('id', '<i4', (2,))]");
}

TEST(SharedMemoryElement, UnlinkInvalidatesAttachedHandlesAndIsOwnerOnly) {
  auto owner = SharedMemoryElement::create(point_type(), false);
  owner.put_data(RecordArray::single(point_type()));
  auto attached = SharedMemoryElement::recreate(owner.to_dto(), false);
  auto dto = owner.to_dto();

  EXPECT_EQ(error_text<ValueError>([&] { attached.unlink(); }),
            "Cannot unlink a non-original SharedMemoryElement, close children and unlink the "
            "original.");
  EXPECT_TRUE(owner.valid());
  EXPECT_TRUE(shm_exists(dto.shm_name));

  owner.unlink_and_close();
  EXPECT_FALSE(shm_exists(dto.shm_name));
  EXPECT_FALSE(shm_exists(dto.shm_valid_name));
  EXPECT_FALSE(shm_exists(dto.first_written_shm_name));
  EXPECT_FALSE(attached.valid());  // still mapped, flag readable
  EXPECT_EQ(error_text<ValueError>([&] { attached.retrieve_data(); }),
            "Cannot retrieve data from an invalid SharedMemoryElement.");
}

TEST(SharedMemoryElement, OwnerDestructionRemovesBlocks) {
  std::string name;
  {
    auto owner = SharedMemoryElement::create(point_type(), false);
    name = owner.to_dto().shm_name;
    EXPECT_TRUE(shm_exists(name));
  }
  EXPECT_FALSE(shm_exists(name));
}

TEST(SharedMemoryNumber, StartsAtMinusOneEverywhere) {
  auto number = SharedMemoryNumber::create(false);
  auto attached = SharedMemoryNumber::recreate(number.to_dto(), true);
  EXPECT_EQ(number.value(), -1);
  EXPECT_EQ(attached.value(), -1);
  number.set_value(1'234'567'890'123);
  EXPECT_EQ(attached.value(), 1'234'567'890'123);
  auto small = SharedMemoryNumber::create(false, ScalarType::INT16, 5);
  small.set_value(-3);
  EXPECT_EQ(small.value(), -3);
  number.unlink();
  EXPECT_THROW(attached.value(), ValueError);
}

TEST(SharedMemoryBlock, NamesCarryServerPrefixAndZeroSizeFails) {
  auto block = SharedMemoryBlock::create(10);
  EXPECT_THAT(block.name(), StartsWith("/" + shared_memory_prefix()));
  EXPECT_EQ(error_text<ValueError>([] { SharedMemoryBlock::create(0); }),
            "'size' must be a positive number different from zero");
  EXPECT_THROW(SharedMemoryBlock::attach("/quiltra.no.such.block"), FileNotFoundError);
  block.unlink();
}

TEST(SharedMemoryBlock, KernelCopiesMeetTheMappingsOfEveryHandle) {
  using Descriptor = SharedMemoryBlock::Descriptor;
  auto owner = SharedMemoryBlock::create(3 * 4096, Descriptor::KEPT);
  auto mapped_only = SharedMemoryBlock::attach(owner.name());
  auto reader = SharedMemoryBlock::attach(owner.name(), Descriptor::KEPT);

  // Across a page boundary, as a frame record lies.
  std::vector<std::byte> written(5000);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = std::byte(i * 7 % 251);
  owner.write_at(4000, written);
  EXPECT_EQ(std::memcmp(mapped_only.data() + 4000, written.data(), written.size()), 0);
  std::vector<std::byte> read(written.size());
  reader.read_at(4000, read);
  EXPECT_EQ(read, written);

  mapped_only.data()[3 * 4096 - 1] = std::byte{42};
  std::array<std::byte, 1> last{};
  reader.read_at(3 * 4096 - 1, last);
  EXPECT_EQ(last[0], std::byte{42});
  mapped_only.read_at(3 * 4096 - 1, last);  // without a descriptor: through the mapping
  EXPECT_EQ(last[0], std::byte{42});

  EXPECT_THROW(reader.read_at(3 * 4096 - 1, read), ValueError);
  EXPECT_THROW(owner.write_at(3 * 4096 + 1, {}), ValueError);
  reader.close();
  EXPECT_THROW(reader.read_at(0, last), ValueError);
  owner.unlink();
}

// A "server" that leaves a block behind: its process ends without unlinking.
QUILTRA_CHILD_ROLE("leave-block") {
  auto block = SharedMemoryBlock::create(4096);
  std::printf("%s\n", block.name().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(SharedMemoryBlock, StaleBlocksOfAStoppedServerAreRemoved) {
  SpawnOptions options;
  options.pipe_stdout = true;
  auto child = testing::spawn_child("leave-block", {}, options);
  auto name = child.read_stdout_line(30.0);
  ASSERT_TRUE(name.has_value());
  ASSERT_EQ(child.wait(30.0), 0);
  EXPECT_TRUE(shm_exists(*name));
  auto mine = SharedMemoryBlock::create(16);

  EXPECT_GE(remove_stale_shared_memory(), 1);
  EXPECT_FALSE(shm_exists(*name));
  EXPECT_TRUE(shm_exists(mine.name()));  // this server still runs
  mine.unlink();
}

}  // namespace
}  // namespace quiltra::runtime
