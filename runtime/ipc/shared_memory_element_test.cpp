/*
 * Exercises the shared-memory layer from the record type up to whole blocks. A typed element or a
 * number is made by one handle, passed on as a DTO and opened by a second handle, and what one
 * writes the other must read. The block tests look into /dev/shm directly to see which names
 * exist. The last tests deal with ownership by name prefix: child processes, started by role name,
 * leave a block, hold a lock file or print their prefix, and the test waits for their line or
 * their exit before it goes on.
 */
#include "runtime/ipc/shared_memory_element.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"
#include "runtime/system/owner_lock.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::runtime {
namespace {

using testing::error_text;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both fields pass offset 0 and packed() lays them one after the other: an 8-byte double, then two
// 4-byte integers, 8 + 2 * 4 = 16 bytes.
RecordType point_type() {
  return RecordType::packed({{"x", ScalarType::FLOAT64, {}, 0}, {"id", ScalarType::INT32, {2}, 0}});
}

// `name` must keep its leading slash, as shm_open names have it, because it is appended to the
// folder unchanged.
bool shm_exists(const std::string& name) { return std::filesystem::exists("/dev/shm" + name); }

TEST(RecordType, PrintsLikeNumpyAndTravelsAsJson) {
  auto type = point_type();
  EXPECT_EQ(type.itemsize(), 16u);
  EXPECT_EQ(type.description(), "[('x', '<f8'), ('id', '<i4', (2,))]");
  nlohmann::ordered_json j = type;
  EXPECT_EQ(j.get<RecordType>(), type);
  // Field a ends at byte 8 while b starts at 16, and the record runs on to 24 after b ends at 17.
  // The short list form cannot express such gaps, so the description has to spell out offsets and
  // itemsize.
  RecordType padded({{"a", ScalarType::INT64, {}, 0}, {"b", ScalarType::UINT8, {}, 16}}, 24);
  EXPECT_EQ(padded.description(),
            "{'names': ['a', 'b'], 'formats': ['<i8', 'u1'], 'offsets': [0, 16], 'itemsize': 24}");
  // An 8-byte field at offset 4 would end at byte 12, outside a record of 8.
  EXPECT_THROW(RecordType({{"a", ScalarType::INT64, {}, 4}}, 8), ValueError);
}

TEST(SharedMemoryElement, OwnerAndAttachedHandleShareRecords) {
  auto owner = SharedMemoryElement::create(point_type(), false, {3});
  EXPECT_TRUE(owner.original());
  EXPECT_TRUE(owner.valid());
  EXPECT_FALSE(owner.first_data_written());
  EXPECT_FALSE(owner.retrieve_data().has_value());  // nothing written: no value, no error

  // The DTO goes through JSON and back, the form in which another process can be given it.
  auto dto = nlohmann::ordered_json(owner.to_dto()).get<SharedMemoryElementDTO>();
  EXPECT_EQ(dto, owner.to_dto());
  auto attached = SharedMemoryElement::recreate(dto, true);
  EXPECT_FALSE(attached.original());

  RecordArray data(point_type(), {3});
  for (std::size_t i = 0; i < 3; ++i) {
    // Record 2 gets x = 1.5 * 2 = 3.0, the value read back below. Only the second of the two ids
    // is set, which checks that the sub-array index reaches the right place.
    data.set<double>("x", 1.5 * i, i);
    data.set<std::int32_t>("id", 7, i, 1);
  }
  owner.put_data(data);
  auto copy = attached.retrieve_data();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->shape(), (std::vector<std::size_t>{3}));
  EXPECT_EQ(copy->get<double>("x", 2), 3.0);
  EXPECT_EQ(copy->get<std::int32_t>("id", 2, 1), 7);
  // The flag lives in shared memory, so the attached handle sees the write that was made through
  // the owner.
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
  // The shape given with this type is the right one, so only the type can be the reason for the
  // refusal.
  auto other = RecordType::packed({{"x", ScalarType::FLOAT32, {}, 0}});
  EXPECT_EQ(error_text<ValueError>([&] { three.put_data(RecordArray(other, {3})); }),
            "Array dtype [('x', '<f4')] does not match SharedMemoryElement dtype [('x', '<f8'), "
            "('id', '<i4', (2,))]");
}

TEST(SharedMemoryElement, UnlinkInvalidatesAttachedHandlesAndIsOwnerOnly) {
  auto owner = SharedMemoryElement::create(point_type(), false);
  owner.put_data(RecordArray::single(point_type()));
  auto attached = SharedMemoryElement::recreate(owner.to_dto(), false);
  // Taken while the owner is open, since the names are needed for looking them up after the
  // unlink.
  auto dto = owner.to_dto();

  EXPECT_EQ(error_text<ValueError>([&] { attached.unlink(); }),
            "Cannot unlink a non-original SharedMemoryElement, close children and unlink the "
            "original.");
  // The refused unlink must not have changed anything: neither the valid flag nor the name.
  EXPECT_TRUE(owner.valid());
  EXPECT_TRUE(shm_exists(dto.shm_name));

  owner.unlink_and_close();
  EXPECT_FALSE(shm_exists(dto.shm_name));
  // An element is three blocks, one for the data and one for each of two flags, and all three
  // names have to go.
  EXPECT_FALSE(shm_exists(dto.shm_valid_name));
  EXPECT_FALSE(shm_exists(dto.first_written_shm_name));
  EXPECT_FALSE(attached.valid());  // still mapped, flag readable
  EXPECT_EQ(error_text<ValueError>([&] { attached.retrieve_data(); }),
            "Cannot retrieve data from an invalid SharedMemoryElement.");
}

TEST(SharedMemoryElement, OwnerDestructionRemovesBlocks) {
  std::string name;
  {
    // The inner scope ends the owner's life without any call to unlink, so the removal below is
    // the destructor's work.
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
  // This value does not fit in 32 bits, so it also shows that the default number type is wider
  // than that.
  number.set_value(1'234'567'890'123);
  EXPECT_EQ(attached.value(), 1'234'567'890'123);
  auto small = SharedMemoryNumber::create(false, ScalarType::INT16, 5);
  small.set_value(-3);
  EXPECT_EQ(small.value(), -3);
  number.unlink();
  // A handle that is still attached must get an error, not the last number it could see in its
  // mapping.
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

// Blocks of this process in /dev/shm.
std::size_t own_blocks() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    // A lock file with this prefix is counted as well. That does no harm where two counts are
    // compared, but the result is not a pure number of data blocks.
    count += entry.path().filename().string().starts_with(shared_memory_prefix()) ? 1 : 0;
  }
  return count;
}

// A block holds its pages from the start; one larger than /dev/shm is refused with the size it
// needs and the room left, and leaves nothing behind.
TEST(SharedMemoryBlock, PagesAreReservedWhenMadeAndAShortageIsAnError) {
  // One byte more than five pages, so the block needs a sixth: 20,481 bytes.
  constexpr std::size_t SIZE = 5 * 4096 + 1;
  auto block = SharedMemoryBlock::create(SIZE);
  struct stat status {};
  ASSERT_EQ(::stat(("/dev/shm" + block.name()).c_str(), &status), 0);
  // st_blocks counts units of 512 bytes. A file that was only given a length would show fewer,
  // because its pages come with the first write.
  EXPECT_GE(static_cast<std::size_t>(status.st_blocks) * 512, SIZE);
  block.unlink();

  struct statvfs shm {};
  ASSERT_EQ(::statvfs("/dev/shm", &shm), 0);
  // Built from the total size of the file system, not from what is free now, plus one page: it
  // cannot fit however empty /dev/shm is.
  const std::size_t too_large = std::size_t{shm.f_blocks} * shm.f_frsize + 4096;
  const std::size_t before = own_blocks();
  const std::string message = error_text<OSError>([&] { SharedMemoryBlock::create(too_large); });
  EXPECT_THAT(message, StartsWith("Not enough shared memory: /" + shared_memory_prefix()));
  EXPECT_THAT(message, HasSubstr(fmt::format(" needs {} bytes (", too_large)));
  // The room left is not compared, since other processes may change it at any moment.
  EXPECT_THAT(message, HasSubstr(" MiB) are left in /dev/shm"));
  EXPECT_EQ(own_blocks(), before);
}

TEST(SharedMemoryBlock, KernelCopiesMeetTheMappingsOfEveryHandle) {
  using Descriptor = SharedMemoryBlock::Descriptor;
  // Two handles keep a descriptor and one has only its mapping, so the copies below cross between
  // both ways of access.
  auto owner = SharedMemoryBlock::create(3 * 4096, Descriptor::KEPT);
  auto mapped_only = SharedMemoryBlock::attach(owner.name());
  auto reader = SharedMemoryBlock::attach(owner.name(), Descriptor::KEPT);

  // Across a page boundary, as a frame record lies.
  std::vector<std::byte> written(5000);
  // The pattern repeats every 251 bytes, which does not divide 4096, so data displaced by a whole
  // page would not compare equal.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = std::byte(i * 7 % 251);
  // Bytes 4000 to 8999, which crosses the page boundaries at 4096 and 8192.
  owner.write_at(4000, written);
  EXPECT_EQ(std::memcmp(mapped_only.data() + 4000, written.data(), written.size()), 0);
  std::vector<std::byte> read(written.size());
  reader.read_at(4000, read);
  EXPECT_EQ(read, written);

  // The opposite direction: the block's very last byte is written through a mapping and read
  // through a descriptor.
  mapped_only.data()[3 * 4096 - 1] = std::byte{42};
  std::array<std::byte, 1> last{};
  reader.read_at(3 * 4096 - 1, last);
  EXPECT_EQ(last[0], std::byte{42});
  mapped_only.read_at(3 * 4096 - 1, last);  // without a descriptor: through the mapping
  EXPECT_EQ(last[0], std::byte{42});

  // The start is inside the block, but 5,000 bytes from its last byte run past the end.
  EXPECT_THROW(reader.read_at(3 * 4096 - 1, read), ValueError);
  // Even an empty write is refused when its offset lies beyond the end.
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
  // _Exit runs no destructors and no exit handlers, so the block keeps its name. It need not flush
  // stdio either, hence the fflush before it.
  std::_Exit(0);
}

TEST(SharedMemoryBlock, StaleBlocksOfAStoppedServerAreRemoved) {
  SpawnOptions options;
  options.pipe_stdout = true;
  auto child = testing::spawn_child("leave-block", {}, options);
  auto name = child.read_stdout_line(30.0);
  ASSERT_TRUE(name.has_value());
  // The process must have ended before the clean-up runs, as a block of a running server is not
  // stale.
  ASSERT_EQ(child.wait(30.0), 0);
  EXPECT_TRUE(shm_exists(*name));
  auto mine = SharedMemoryBlock::create(16);

  // At least one, not exactly one: other stopped processes may have left blocks too.
  EXPECT_GE(remove_stale_shared_memory(), 1);
  EXPECT_FALSE(shm_exists(*name));
  EXPECT_TRUE(shm_exists(mine.name()));  // this server still runs
  mine.unlink();
}

// Another process holding the owner lock of `args[0]` (a prefix) until its standard input ends.
QUILTRA_CHILD_ROLE("hold-owner-lock") {
  // The lock is a local, held until this role returns after its input has ended.
  auto lock = OwnerLock::try_take("/dev/shm/" + args.at(0) + "lock");
  std::printf("%s\n", lock ? "held" : "taken");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

// Prints this process's prefix once told to on standard input.
QUILTRA_CHILD_ROLE("print-prefix") {
  std::string line;
  // Nothing asks for the prefix before this line arrives, which gives the parent time to occupy
  // the first candidate.
  std::getline(std::cin, line);
  std::printf("%s\n", shared_memory_prefix().c_str());
  std::fflush(stdout);
  // Stays alive, and so keeps its own lock, until the parent closes the pipe.
  for (; std::getline(std::cin, line);) {
  }
  return 0;
}

// Makes a block without SharedMemoryBlock, so that its name can carry a foreign prefix. O_EXCL
// turns a leftover of the same name into a failure. Closing the descriptor on return leaves the
// name in place.
void create_raw_block(const std::string& name) {
  UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
  ASSERT_TRUE(fd.is_open()) << name << ": " << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd.get(), 4096), 0);
}

// Whatever the owner's pid: numbers above any pid limit stand for servers of another PID namespace,
// which no /proc of this one shows.
TEST(SharedMemoryBlock, ABlockIsStaleExactlyWhenItsOwnerLockCanBeTaken) {
  // This test's own pid is the second part of each prefix, which keeps runs side by side from
  // using the same names.
  const std::string held = fmt::format("quiltra.4194400.{}.", ::getpid());
  const std::string free = fmt::format("quiltra.4194401.{}.", ::getpid());
  const std::string lockless = fmt::format("quiltra.4194402.{}.", ::getpid());
  // The lock is held before the block is made: a server starting meanwhile (tests run side by
  // side) would rightly remove a block that no lock covers.
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto holder = testing::spawn_child("hold-owner-lock", {held}, options);
  ASSERT_EQ(holder.read_stdout_line(30.0), "held");
  for (const auto& prefix : {held, free, lockless})
    create_raw_block("/" + prefix + "00000000000000aa");
  OwnerLock::try_take("/dev/shm/" + free + "lock");  // taken and let go: the file stays
  ASSERT_TRUE(shm_exists("/" + free + "lock"));
  auto mine = SharedMemoryBlock::create(16);

  remove_stale_shared_memory();
  EXPECT_TRUE(shm_exists("/" + held + "00000000000000aa"));
  EXPECT_TRUE(shm_exists("/" + held + "lock"));
  // One prefix has a lock file nobody holds, the other never had one. Both count as stale, and no
  // lock file may remain for either.
  for (const auto& prefix : {free, lockless}) {
    EXPECT_FALSE(shm_exists("/" + prefix + "00000000000000aa")) << prefix;
    EXPECT_FALSE(shm_exists("/" + prefix + "lock")) << prefix;
  }
  EXPECT_TRUE(shm_exists(mine.name()));  // this process runs

  // The end of input ends the holder and with it the lock, so the same block that was just spared
  // is stale in the second pass.
  holder.close_stdin();
  ASSERT_EQ(holder.wait(30.0), 0);
  remove_stale_shared_memory();
  EXPECT_FALSE(shm_exists("/" + held + "00000000000000aa"));
  EXPECT_FALSE(shm_exists("/" + held + "lock"));
  EXPECT_TRUE(shm_exists(mine.name()));
  mine.unlink();
}

// Two servers of different PID namespaces may share the pid and the start tick: the later one
// counts on to a prefix nobody holds. A candidate whose lock file cannot be opened (a folder at its
// name) is passed over the same way.
TEST(SharedMemoryBlock, AServerTakesAPrefixNoRunningServerHoldsOrBlocks) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder at the lock's name" : "held by another server");
    SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto child = testing::spawn_child("print-prefix", {}, options);
    std::ifstream stat(fmt::format("/proc/{}/stat", child.pid()));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name, field 2, stands in parentheses and may itself hold spaces or parentheses.
    // Parsing therefore starts behind the last one, two characters on, at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string ticks;
    // Each read replaces the one before, so `ticks` ends up with field 22, the start time of the
    // process.
    for (int field = 3; field <= 22; ++field) fields >> ticks;
    const std::string taken = fmt::format("quiltra.{}.{}.", child.pid(), ticks);
    const std::filesystem::path taken_lock = "/dev/shm/" + taken + "lock";
    std::optional<OwnerLock> other_server;
    if (folder) {
      ASSERT_TRUE(std::filesystem::create_directory(taken_lock));
    } else {
      other_server = OwnerLock::try_take(taken_lock);
      ASSERT_TRUE(other_server.has_value());
    }

    child.write_stdin("go\n");
    // The next candidate only raises the tick: if quiltra.P.5000. is occupied, the child must
    // print quiltra.P.5001.
    const std::string expected =
        fmt::format("quiltra.{}.{}.", child.pid(), std::stoull(ticks) + 1);
    ASSERT_EQ(child.read_stdout_line(30.0), expected);
    // The child is still running, so its lock cannot be taken here.
    EXPECT_FALSE(OwnerLock::try_take("/dev/shm/" + expected + "lock").has_value());

    child.close_stdin();
    ASSERT_EQ(child.wait(30.0), 0);
    EXPECT_FALSE(shm_exists("/" + expected + "lock"));  // gone with its owner's normal end
    if (other_server) other_server->remove_file();
    // Removes the folder of the first kind of obstacle; for a file that is already gone it does
    // nothing.
    std::filesystem::remove(taken_lock);
  }
}

}  // namespace
}  // namespace quiltra::runtime
