/*
 * Checks the field tables of the entity records by decoding sample JSON answers: one test compares
 * the decoded models and nodes with expected values, the other expects an error for input of the
 * wrong shape.
 */
#include "internal/app/model/entity/entity.h"

#include <gtest/gtest.h>

namespace app::model::entity {
namespace {

namespace json = service::util::json;

// The platform's keys, including the digit in "enum1"/"enum_title1", and unknown keys
// that answers carry beside the projected ones.
TEST(EntityTest, DecodesPlatformAnswers) {
  std::vector<Model> models;
  ASSERT_FALSE(json::Unmarshal(
      R"([{"id":"m1","name":"采油井","custom":{"schema":{"properties":{"record":{
          "enum":["x"],"enum1":["1","2"],"enum_title1":["抽油机","电泵"]}}}},
          "device":{"tags":[{"name":"p"}]},"extra":{"a":[1,2]}}])",
      models));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].Id, "m1");
  // The sample also has a plain "enum" key holding "x", so this fails if Enum is read from that
  // key instead of "enum1".
  EXPECT_EQ(models[0].Custom.Schema.Properties.Record.Enum, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(models[0].Custom.Schema.Properties.Record.EnumTitle,
            (std::vector<std::string>{"抽油机", "电泵"}));
  EXPECT_EQ(models[0].Device.Tags, (std::vector<Tag>{{"p"}}));

  std::vector<Node> nodes;
  ASSERT_FALSE(json::Unmarshal(
      R"([{"id":"w1","model":{"id":"m1","name":"采油井"},"parent":[{"id":"g1","name":"G"},
          {"id":"g2"}],"name":"井1","custom":{"record":"1","other":2}},{"id":"w2"}])",
      nodes));
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Model, (IdName{"m1", "采油井"}));
  // The second parent has no name, which must decode to an empty string rather than an error.
  EXPECT_EQ(nodes[0].Parent, (std::vector<IdName>{{"g1", "G"}, {"g2", ""}}));
  EXPECT_EQ(nodes[0].Custom.Record, "1");
  EXPECT_EQ(nodes[1], (Node{.Id = "w2"}));
}

TEST(EntityTest, RejectsMalformedAnswers) {
  std::vector<Node> nodes;
  // In order: truncated text, an object where an array is expected, a string in place of the
  // parent array, and a number in a string field.
  for (const char* bad : {R"([{"id":"w1",)", R"({"id":"w1"})", R"([{"parent":"g1"}])",
                          R"([{"custom":{"record":5}}])"}) {
    EXPECT_TRUE(json::Unmarshal(bad, nodes)) << bad;
  }
}

}  // namespace
}  // namespace app::model::entity
