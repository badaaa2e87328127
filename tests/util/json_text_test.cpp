// A payload whose text is written beside its other fields: the result must be one JSON object with
// the text under its key and every field kept, whatever white space the fields come with.
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonText, ObjectWithTextPutsTheTextFirstAndKeepsTheFields) {
  struct Row {
    const char* what;
    std::string fields;
    std::string text;
    std::string json;
  };
  const Row rows[] = {
      {"one field", R"({"dir_id":"d1"})", "ls\r\n", R"({"data":"ls\r\n","dir_id":"d1"})"},
      {"no fields", "{}", "x", R"({"data":"x"})"},
      {"no fields, blanks inside", "{ \n}", "x", R"({"data":"x"})"},
      {"blanks around", " \t{ \"a\" : 1 }\r\n", "x", R"({"data":"x", "a" : 1 })"},
      {"an empty text", R"({"a":[1,2]})", "", R"({"data":"","a":[1,2]})"},
      {"a text to escape", "{}", std::string("\"\\\0\x1f\xff", 5), "{\"data\":\"\\\"\\\\\\u0000\\u001f\xef\xbf\xbd\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(corvel::json_object_with_text(row.fields, "data", row.text), row.json);
  }
}

}  // namespace
