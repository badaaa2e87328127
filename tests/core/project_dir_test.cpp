#include "core/project_dir.hpp"

#include <gtest/gtest.h>

namespace {

using corvel::Json;
using corvel::ProjectDir;

TEST(ProjectId, KnownValues) {
  struct Case {
    const char* name;
    const char* path;
    const char* id;
  };
  const Case cases[] = {
      {"a", "b", "00017389"},
      {"abc", "C:\\x", "48b5224b"},
      {"demo", "D:\\work\\demo", "719f1be1"},  // the hash is negative before its absolute value is taken
      {"", "", "0000003a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvel::make_project_id(c.name, c.path), c.id);
  }
}

TEST(ProjectId, NonAsciiBytesCountAsUnsigned) {
  // "é" is C3 A9; as signed bytes the hash would come out differently.
  std::uint32_t h = 0;
  for (unsigned char b : std::string("\xc3\xa9:p"))
    h = h * 31u + b;
  if (h & 0x80000000u) h = 0u - h;
  char expected[9];
  std::snprintf(expected, sizeof expected, "%08x", h);
  EXPECT_EQ(corvel::make_project_id("\xc3\xa9", "p"), expected);
}

TEST(ProjectId, TheMinimumStaysAsItIs) {
  // A path built so that "x:" + path hashes to exactly -2^31: the hash is linear in the bytes, so
  // the path's bytes are the base-31 digits of what the prefix leaves over.
  constexpr int kDigits = 7;  // 31^7 exceeds 2^32
  std::uint32_t prefix = 0;
  for (unsigned char b : std::string("x:"))
    prefix = prefix * 31u + b;
  std::uint32_t scale = 1;
  for (int i = 0; i < kDigits; ++i)
    scale *= 31u;
  std::uint64_t rest = static_cast<std::uint32_t>(0x80000000u - prefix * scale);
  std::string path(kDigits, '\0');
  for (int i = kDigits - 1; i >= 0; --i) {
    path[static_cast<std::size_t>(i)] = static_cast<char>(rest % 31);
    rest /= 31;
  }
  ASSERT_EQ(rest, 0u);
  EXPECT_EQ(corvel::make_project_id("x", path), "80000000");
}

TEST(ProjectList, FillKeepsPresentIdsEvenEmpty) {
  std::vector<ProjectDir> list = {{std::nullopt, "a", "b", "c", std::nullopt, 0},
                                  {"", "x", "y", "z", std::nullopt, 0},
                                  {"mine", "m", "n", "o", std::nullopt, 0}};
  auto filled = corvel::fill_project_ids(list);
  EXPECT_EQ(filled[0].id, "00017389");
  EXPECT_EQ(filled[1].id, "");
  EXPECT_EQ(filled[2].id, "mine");
}

TEST(ProjectList, FindByIdTakesTheFirstAndIgnoresMissingIds) {
  std::vector<ProjectDir> list = {{std::nullopt, "none", "", "", std::nullopt, 0},
                                  {"", "empty", "", "", std::nullopt, 0},
                                  {"d", "first", "", "", std::nullopt, 0},
                                  {"d", "second", "", "", std::nullopt, 0}};
  ASSERT_NE(corvel::find_project_by_id(list, "d"), nullptr);
  EXPECT_EQ(corvel::find_project_by_id(list, "d")->name, "first");
  EXPECT_EQ(corvel::find_project_by_id(list, "")->name, "empty");
  EXPECT_EQ(corvel::find_project_by_id(list, "D"), nullptr);
}

TEST(ProjectForms, RecordKeepsFieldOrderAndLeavesOutAbsentOptionals) {
  ProjectDir full{"i", "构建", "p", "c", "a", 1};
  EXPECT_EQ(corvel::project_to_record(full).dump(-1, ' ', false),
            R"({"id":"i","name":"构建","path":"p","command":"c","args":"a","streaming_mode":1})");
  ProjectDir bare{std::nullopt, "n", "p", "c", std::nullopt, 0};
  EXPECT_EQ(corvel::project_to_record(bare).dump(), R"({"name":"n","path":"p","command":"c","streaming_mode":0})");
}

TEST(ProjectForms, ServiceFormSortsKeysCarriesNullIdAndNeverArgs) {
  std::vector<ProjectDir> list = {{std::nullopt, "n", "p", "c", "secret args", 1},
                                  {"i", "n2", "p2", "c2", std::nullopt, 2}};
  EXPECT_EQ(corvel::write_message(corvel::projects_to_json(list)),
            R"([{"command":"c","id":null,"name":"n","path":"p","streaming_mode":1},)"
            R"({"command":"c2","id":"i","name":"n2","path":"p2","streaming_mode":2}])");
  EXPECT_EQ(corvel::write_message(corvel::projects_to_json({})), "[]");
}

TEST(ProjectForms, ReadsWhatThePageSends) {
  struct Case {
    const char* why;
    const char* json;
    ProjectDir expected;
  };
  const Case cases[] = {
      {"all keys",
       R"({"id":"i","name":"n","path":"p","command":"c","args":"a","streaming_mode":1})",
       {"i", "n", "p", "c", "a", 1}},
      {"only the required keys",
       R"({"name":"n","path":"p","command":"c"})",
       {std::nullopt, "n", "p", "c", std::nullopt, 0}},
      {"nulls for optional texts",
       R"({"id":null,"args":null,"name":"n","path":"p","command":"c"})",
       {std::nullopt, "n", "p", "c", std::nullopt, 0}},
      {"unknown keys skipped",
       R"({"name":"n","path":"p","command":"c","dirId":5,"extra":{}})",
       {std::nullopt, "n", "p", "c", std::nullopt, 0}},
      {"mode 255",
       R"({"name":"n","path":"p","command":"c","streaming_mode":255})",
       {std::nullopt, "n", "p", "c", std::nullopt, 255}},
      {"array of six", R"(["i","n","p","c","a",1])", {"i", "n", "p", "c", "a", 1}},
      {"array of five", R"([null,"n","p","c",null])", {std::nullopt, "n", "p", "c", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = corvel::project_from_record(Json::parse(c.json));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ProjectForms, RejectsWhatThePageGetsWrongNamingKeyOrType) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"path":"p","command":"c"})", "missing field `name`"},
      {R"({"name":"n","command":"c"})", "missing field `path`"},
      {R"({"name":"n","path":"p"})", "missing field `command`"},
      {R"({"name":5,"path":"p","command":"c"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","path":null,"command":"c"})", "invalid type: null, expected a string"},
      {R"({"id":true,"name":"n","path":"p","command":"c"})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"n","path":"p","command":"c","args":[]})", "invalid type: sequence, expected a string"},
      {R"({"name":"n","path":"p","command":"c","streaming_mode":300})", "invalid value: integer `300`, expected u8"},
      {R"({"name":"n","path":"p","command":"c","streaming_mode":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"name":"n","path":"p","command":"c","streaming_mode":1.5})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"name":"n","path":"p","command":"c","streaming_mode":"1"})", "invalid type: string \"1\", expected u8"},
      {R"({"name":"n","path":"p","command":"c","streaming_mode":null})", "invalid type: null, expected u8"},
      {R"(["i","n","p","c"])", "invalid length 4, expected struct ProjectDir with 6 elements"},
      {R"(["i","n","p","c","a",1,2])", "invalid length 7, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct ProjectDir"},
      {"null", "invalid type: null, expected struct ProjectDir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = corvel::project_from_record(Json::parse(c.json));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(ProjectForms, ServerListIsReadLenientlyWithFallbacksFromKnownProjects) {
  std::vector<ProjectDir> local = {
      {"k", "old", "/old", "oc", "first args", 1},
      {"k", "later", "/later", "lc", "later args", 1},  // a later local project with the same id wins
      {std::nullopt, "noid", "/n", "nc", "x", 1},
      {"z", "zero", "/z", "zc", std::nullopt, 0},
  };
  Json array = Json::parse(R"([
    {"id":"k","name":"n1","path":"p1","command":"c1"},
    {"id":"k","name":"n2","path":"p2","command":"c2","args":"own","streaming_mode":5},
    {"id":"k","streaming_mode":"1"},
    {"id":"k","streaming_mode":-1},
    {"id":"k","streaming_mode":2.0},
    {"id":"z","streaming_mode":0,"args":7},
    {"id":"new","name":"n","path":"p","command":"c","streaming_mode":"1"},
    {"name":5,"path":["x"],"streaming_mode":0},
    42
  ])");
  auto got = corvel::projects_from_server(array, local);
  std::vector<ProjectDir> expected = {
      {"k", "n1", "p1", "c1", "later args", 1},    {"k", "n2", "p2", "c2", "own", 1},
      {"k", "", "", "", "later args", 1},          {"k", "", "", "", "later args", 1},
      {"k", "", "", "", "later args", 1},          {"z", "", "", "", std::nullopt, 0},
      {"new", "n", "p", "c", std::nullopt, 0},     {std::nullopt, "", "", "", std::nullopt, 0},
      {std::nullopt, "", "", "", std::nullopt, 0},
  };
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], expected[i]);
  }
  EXPECT_TRUE(corvel::projects_from_server(Json::array(), local).empty());
}

}  // namespace
