/*
 * Exercises TOML writing and reading through two small models, Camera and the Lens values nested
 * in it. Their to_json gives null for an optional without value, the writer drops such keys, and
 * from_json takes a missing key as no value, so a round trip ends where it began. The written text
 * is also handed to Python's TOML readers, which checks the format independently of this parser.
 * The remaining cases cover hand-written TOML, the errors for bad files and texts, and the nesting
 * of flat arrays. Each TomlTest case works in a temporary folder of its own.
 */
#include "runtime/utilities/toml_mixin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "runtime/system/subprocess.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Nested in Camera as a list of tables, so that null removal is also tested one level down, inside
// a list.
struct Lens {
  std::string model;
  std::optional<double> focal_length_mm;
};

struct Camera : TomlMixin<Camera> {
  std::string name;                   // required
  std::optional<std::string> serial;  // no value by default
  int rotation = 90;                  // has a default
  std::vector<double> distortion;
  std::vector<Lens> lenses;
  std::vector<std::vector<double>> matrix;
};

// The null keeps the key in the plain tree; leaving it out is the TOML writer's work, not the
// model's.
void to_json(ordered_json& j, const Lens& lens) {
  j = {{"model", lens.model},
       {"focal_length_mm", lens.focal_length_mm ? ordered_json(*lens.focal_length_mm) : nullptr}};
}
void from_json(const ordered_json& j, Lens& lens) {
  lens.model = j.at("model").get<std::string>();
  // Tests for presence, not for null: a key holding null would make get<double>() throw. Trees
  // parsed from TOML meet this, as TOML has no null.
  if (j.contains("focal_length_mm")) lens.focal_length_mm = j["focal_length_mm"].get<double>();
}
void to_json(ordered_json& j, const Camera& camera) {
  j = {{"name", camera.name},
       {"serial", camera.serial ? ordered_json(*camera.serial) : nullptr},
       {"rotation", camera.rotation},
       {"distortion", camera.distortion},
       {"lenses", camera.lenses},
       {"matrix", camera.matrix}};
}
void from_json(const ordered_json& j, Camera& camera) {
  // Checked before access so that the failure is a ValueError; at("name") would throw nlohmann's
  // own exception type instead.
  if (!j.contains("name")) throw ValueError("Field required: name");
  camera.name = j["name"].get<std::string>();
  if (j.contains("serial")) camera.serial = j["serial"].get<std::string>();
  // The fallback applies when the key is missing. It repeats the initializer of Camera::rotation,
  // so the two have to change together.
  camera.rotation = j.value("rotation", 90);
  camera.distortion = j.value("distortion", std::vector<double>{});
  camera.lenses = j.value("lenses", std::vector<Lens>{});
  camera.matrix = j.value("matrix", std::vector<std::vector<double>>{});
}

class TomlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs of the test program apart, and the test name keeps
    // the cases within one run apart.
    dir_ = fs::temp_directory_path() /
           fmt::format("quiltra_toml_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

Camera sample_camera() {
  Camera camera;
  // The quotes and the tab have to be escaped in a TOML basic string, and the accented letter
  // shows that text beyond ASCII survives as UTF-8.
  camera.name = "cam \"A\"\tleft\u00e9";
  camera.rotation = -180;
  // Numbers whose spelling is easy to get wrong: Python prints -1e-5 as -1e-05 and 1e16 as 1e+16,
  // and 0.0 needs its fraction to remain a float in TOML.
  camera.distortion = {0.1, -1e-5, 1e16, 0.0};
  // The second lens has no focal length, which puts a null in a table inside a list.
  camera.lenses = {{"wide", 3.6}, {"zoom", std::nullopt}};
  camera.matrix = {{1000.5, 0, 320}, {0, 1000.5, 240}};
  return camera;
}

TEST_F(TomlTest, RoundTripOmitsEmptyFieldsAndPythonReadsTheText) {
  const Camera camera = sample_camera();
  // Neither "new" nor "folder" exists yet, so the write succeeds only if it creates both parents.
  const fs::path path = dir_ / "new" / "folder" / "camera.toml";
  camera.model_dump_toml_file(path);
  const std::string text = camera.model_dump_toml();
  EXPECT_EQ(text.find("serial"), std::string::npos);
  EXPECT_EQ(text.find("focal_length_mm = nan"), std::string::npos);

  const Camera loaded = Camera::model_validate_toml_file(path);
  // Compared as JSON because Camera defines no operator==. Keys that were dropped from the text
  // come back as null here, since to_json writes them again for the empty optionals.
  EXPECT_EQ(ordered_json(loaded), ordered_json(camera));
  EXPECT_FALSE(loaded.serial.has_value());

  // Both of Python's TOML readers see the same values, with the empty fields absent.
  ordered_json expected = ordered_json(camera);
  // The readers return dictionaries without the dropped keys, so the two nulls of the sample, the
  // serial and the second lens's focal length, must leave the expected value too.
  expected.erase("serial");
  expected["lenses"][1].erase("focal_length_mm");
  // With -c, Python puts "-c" in sys.argv[0], so the path is argv[1] and the expected JSON
  // argv[2]. The interpreter needs tomllib, part of Python since 3.11, and the separate toml
  // package.
  const std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import sys, json, tomllib, toml\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "expected = json.loads(sys.argv[2])\n"
      "print(tomllib.loads(text) == expected, toml.loads(text) == expected)\n",
      path.string(), py_json_dumps(expected)};
  const ProgramOutput result = run_program(argv);
  EXPECT_EQ(result.stdout_text, "True True\n") << result.stderr_text << text;
}

TEST_F(TomlTest, ReadsTomlWrittenElsewhere) {
  // Uses syntax a hand-written file may contain: a comment, a literal string with quotes inside,
  // inf and nan, a date-time, a dotted table header and an array of tables.
  const ordered_json parsed = parse_toml(R"(# a calibration
name = 'literal "quotes"'
rotation = 0
distortion = [ 1, 2.5, -inf, nan ]
when = 2026-12-13T16:32:02
[lens.primary]
model = "wide"
[[lenses]]
model = "a"
[[lenses]]
model = "b"
)");
  EXPECT_EQ(parsed["name"], "literal \"quotes\"");
  EXPECT_EQ(parsed["distortion"][0], 1);
  // NaN compares unequal to itself, so an EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(parsed["distortion"][3].get<double>()));
  EXPECT_EQ(parsed["when"], "2026-12-13T16:32:02");
  EXPECT_EQ(parsed["lens"]["primary"]["model"], "wide");
  EXPECT_EQ(parsed["lenses"][1]["model"], "b");
}

TEST_F(TomlTest, Failures) {
  const fs::path missing = dir_ / "missing.toml";
  try {
    Camera::model_validate_toml_file(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(error.what(), "TOML file not found: " + missing.string());
  }
  // A folder exists but is not a file, and gets the same error as a missing path.
  EXPECT_THROW(Camera::model_validate_toml_file(dir_), FileNotFoundError);
  // A required field without value is left out, so reading back fails the model's validation.
  EXPECT_THROW(Camera::model_validate_toml(model_dump_toml({{"name", nullptr}})), ValueError);
  EXPECT_THROW(parse_toml("name = "), ValueError);
  // Unlike a null field, a null list element cannot be dropped without shifting the elements after
  // it, so it is refused.
  EXPECT_THROW(model_dump_toml({{"list", {1, nullptr}}}), ValueError);
}

TEST(ToPlainValues, NestsArraysInCOrder) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(to_plain_values(values, std::vector<std::int64_t>{2, 3}),
            ordered_json::parse("[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]"));
  // An empty shape has the product 1, so exactly one value belongs to it and it comes back without
  // any list.
  EXPECT_EQ(to_plain_values(std::span(values).first(1), std::vector<std::int64_t>{}), 1.0);
  // A shape of 2 x 0 holds no values but still has two rows, hence two empty lists and not one.
  EXPECT_EQ(to_plain_values({}, std::vector<std::int64_t>{2, 0}), ordered_json::parse("[[], []]"));
  // Six values do not fill a shape of four; the mismatch is an error, not a silent cut.
  EXPECT_THROW(to_plain_values(values, std::vector<std::int64_t>{4}), ValueError);
}

}  // namespace
}  // namespace quiltra::runtime
