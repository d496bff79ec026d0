// XML answers: decoded into the destinations JSON answers fill, with clear errors for
// malformed and hostile documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/api/api.h"
#include "service/api/testing/fixture.h"

namespace service::api::testing {

// A record with one member of every kind the codec decodes.
struct Rich {
  std::string Id;
  int64_t Count = 0;
  double Score = 0;
  bool Active = false;
  std::vector<std::string> Tags;
  Item Owner;
  std::vector<Item> Items;
  // Optional, so that an empty element can be told from an absent one.
  std::optional<std::string> Note;
  std::map<std::string, std::string> Extra;
  util::json::Value Any;
};

}  // namespace service::api::testing

// Stands ahead of the tests because a specialization must be declared before the first use that
// would instantiate it. The second argument of each Field is the key matched in answers and shown
// in messages, as in "Rich.count".
template <>
struct service::util::json::Record<service::api::testing::Rich> {
  using T = service::api::testing::Rich;
  static constexpr auto fields =
      std::make_tuple(Field("Id", "id", &T::Id), Field("Count", "count", &T::Count),
                      Field("Score", "score", &T::Score), Field("Active", "active", &T::Active),
                      Field("Tags", "tags", &T::Tags), Field("Owner", "owner", &T::Owner),
                      Field("Items", "items", &T::Items), Field("Note", "note", &T::Note),
                      Field("Extra", "extra", &T::Extra), Field("Any", "any", &T::Any));
};

namespace service::api {
namespace {

using testing::ApiFixture;
using testing::Item;
using testing::Reply;
using testing::Rich;

Reply XML(std::string body, std::string type = "application/xml; charset=utf-8") {
  return Reply{200, {{"Content-Type", std::move(type)}}, std::move(body)};
}

// Comparing the JSON text checks all fields of the table at once, nested records included, and a
// failure prints both records.
std::string JSONOf(const Rich& r) { return util::json::Marshal(r).value(); }

// The JSON answer is decoded first and serves as the expected value, so the test checks that the
// two decoders agree rather than a hand-built record.
TEST_F(ApiFixture, XMLAnswerFillsTheRecordTheJSONAnswerFills) {
  URL url = api->MakeURL(Service::kCore, "core/x");
  srv->Answer(Reply{200,
                    {{"Content-Type", "application/json"}},
                    R"({"id":"n1","count":-42,"score":2.5,"active":true,"tags":["a","b"],)"
                    R"("owner":{"id":"7","name":"seven"},)"
                    R"("items":[{"id":"1","name":"one"},{"id":"2","name":""}],"note":"",)"
                    R"("extra":{"k":"v","w":"x <&> y"},"any":{"n":"1","m":["2","3"]}})"});
  Header h;
  Rich want;
  ASSERT_FALSE(api->Get(url, h, &want));

  // Attributes and elements alike, keys matched case-blind, namespaces and unknown names
  // ignored, references and CDATA resolved, white space around numbers and booleans dropped.
  srv->Answer(XML(R"(<?xml version="1.0" encoding="UTF-8"?>
<p:node xmlns:p="urn:x" id="n1">
  <COUNT> -42 </COUNT>
  <p:score>2.5</p:score>
  <active>
    true
  </active>
  <tags>a</tags><unknown><deep>1</deep></unknown><tags><![CDATA[b]]></tags>
  <owner id="7"><name>seven</name></owner>
  <items><id>1</id><name>one</name></items>
  <items id="2"/>
  <note></note>
  <extra><k>v</k><w>x &lt;&amp;&gt; y</w></extra>
  <any n="1"><m>2</m><m>3</m></any>
</p:node>)"));
  h = {};
  Rich got;
  auto err = api->Get(url, h, &got);
  ASSERT_FALSE(err) << err.Message();
  // In the "any" element the attribute n becomes a string and the repeated m an array, which gives
  // {"n":"1","m":["2","3"]} as in the JSON answer. The second item has no name element and matches
  // the empty name there.
  EXPECT_EQ(JSONOf(got), JSONOf(want));
  // Scalar hands text to a string destination before it tests for blank text, so an empty note is
  // a present empty string and not a null.
  ASSERT_TRUE(got.Note.has_value());

  // Any XML media type; a string keeps its white space.
  for (const char* type : {"text/xml", "application/atom+xml"}) {
    srv->Answer(XML("<item><id>  a b\n</id></item>", type));
    h = {};
    Item item;
    err = api->Get(url, h, &item);
    ASSERT_FALSE(err) << type << ": " << err.Message();
    EXPECT_EQ(item.Id, "  a b\n") << type;
  }
}

TEST_F(ApiFixture, XMLListAnswerTakesEachChildElement) {
  URL url = api->MakeURL(Service::kCore, "core/node", {{"query", "{}"}});
  // Three child elements with loose text between them. The element called "other" counts too,
  // since a list ignores the names of its children.
  const std::string body =
      "<list><node id=\"1\"><name>a</name></node><other id=\"2\"/>text<node id=\"3\"/></list>";
  Header h;
  // The old entry must be gone afterwards: ArrayBegin starts the list afresh instead of appending
  // to it.
  std::vector<Item> list{{"old", ""}};
  srv->Answer(XML(body));
  ASSERT_FALSE(api->FindNodeQuery(h, std::map<std::string, int>{}, &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, "1");
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[1].Id, "2");
  EXPECT_EQ(list[2].Id, "3");

  std::vector<std::string> seen;
  // With this destination the records reach the callback one by one, in document order.
  EachRecord<Item> each{[&](Item&& i) {
    seen.push_back(i.Id);
    return util::Error();
  }};
  srv->Answer(XML(body));
  h = {};
  ASSERT_FALSE(api->Get(url, h, &each));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));

  // An empty list, and a generic value of the whole document.
  srv->Answer(XML("<list/>"));
  h = {};
  ASSERT_FALSE(api->Get(url, h, &list));
  // The list still held three records from the first answer; ArrayBegin runs even when the root
  // has no child elements.
  EXPECT_TRUE(list.empty());
  util::json::Value any;
  srv->Answer(XML(body));
  h = {};
  ASSERT_FALSE(api->Get(url, h, &any));
  // "node" occurs twice and becomes an array, although "other" stands between the two; "other"
  // occurs once and stays an object. BuildValue adds "#text" last, yet the marshalled names come
  // out in ascending order.
  EXPECT_EQ(util::json::Marshal(any).value(),
            R"({"#text":"text","node":[{"id":"1","name":"a"},{"id":"3"}],"other":{"id":"2"}})");
}

TEST_F(ApiFixture, BadXMLAnswersGiveClearErrors) {
  URL url = api->MakeURL(Service::kCore, "core/x");
  // Gives `depth` elements inside one another: nested(2) is "<a><a></a></a>".
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  struct Case {
    std::string name, body, err;
  };
  // Offsets count from zero: in "<r><1/></r>" the "1" is at 4. The refusals of loose text and
  // document types rely on the parse options that keep such nodes for RootElement to see. For the
  // very deep document Depth stops counting at 1001 and uses no recursion, so the size of the
  // nesting does not reach the stack there. The long text has 101 characters, of which Quoted
  // shows 64.
  const Case cases[] = {
      {"empty", "", "xml: no root element"},
      {"only text", "hello", "xml: text outside the root element"},
      {"only a declaration", "<?xml version=\"1.0\"?>\n", "xml: no root element"},
      {"unclosed", "<r><id>1</id>", "xml: syntax error at offset 12: Start-end tags mismatch"},
      {"bad tag", "<r><1/></r>", "xml: syntax error at offset 4: Could not determine tag type"},
      {"two roots", "<r/><r/>", "xml: more than one root element"},
      {"text beside the root", "<r/>tail", "xml: text outside the root element"},
      {"external entity",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><id>&x;</id></r>",
       "xml: document type declarations are not accepted"},
      {"entity expansion",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<r><id>&b;</id></r>",
       "xml: document type declarations are not accepted"},
      {"too deep", nested(1001), "xml: exceeded max depth of 1000"},
      {"far too deep", nested(200000), "xml: exceeded max depth of 1000"},
      {"not a number", "<r><count>abc</count></r>",
       R"(xml: cannot unmarshal text "abc" into field Rich.count of type int64)"},
      {"number out of range", "<r><count>99999999999999999999</count></r>",
       R"(xml: cannot unmarshal text "99999999999999999999" into field Rich.count of type int64)"},
      {"fraction into an integer", "<r><count>1.5</count></r>",
       R"(xml: cannot unmarshal text "1.5" into field Rich.count of type int64)"},
      {"not a boolean", "<r><active>yes</active></r>",
       R"(xml: cannot unmarshal text "yes" into field Rich.active of type bool)"},
      {"element into a string", "<r><owner><name><b>x</b></name></owner></r>",
       "xml: cannot unmarshal element <name> into field Rich.owner.name of type string"},
      {"long text is cut", "<r><score>" + std::string(100, '9') + "x</score></r>",
       "xml: cannot unmarshal text \"" + std::string(64, '9') +
           "\"... into field Rich.score of type float64"},
  };
  for (const auto& c : cases) {
    srv->Answer(XML(c.body));
    Header h;
    Rich out;
    // GetResp is used instead of Get because the response is checked along with the error.
    auto [resp, err] = api->GetResp(url, h, &out);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    ASSERT_TRUE(resp) << c.name;  // the response comes back with the decoder's error
    EXPECT_EQ(resp->StatusCode, 200) << c.name;
  }

  // The deepest accepted nesting decodes.
  srv->Answer(XML(nested(1000)));
  Header h;
  // Depth counts the root as 1 and the check is "greater than", so 1000 passes and 1001 is the
  // first depth refused. A generic value makes BuildValue recurse through all the levels.
  util::json::Value any;
  EXPECT_FALSE(api->Get(url, h, &any));

  // A value that does not fit is reported after the rest is decoded, as for JSON.
  srv->Answer(XML("<r><count>x</count><id>5</id><count>3</count></r>"));
  h = {};
  Rich out;
  // Both count elements go to the same field: "x" records the error and "3" is then stored. Later
  // values do not clear the error, because Mismatch keeps the first one.
  EXPECT_TRUE(api->Get(url, h, &out));
  EXPECT_EQ(out.Id, "5");
  EXPECT_EQ(out.Count, 3);

  // No entity is defined, so none is expanded; the reference stays text.
  srv->Answer(XML("<r><id>&x;</id></r>"));
  h = {};
  out = {};
  EXPECT_FALSE(api->Get(url, h, &out));
  EXPECT_EQ(out.Id, "&x;");

  // A list is replaced only by a document that parses.
  std::vector<Item> list{{"kept", ""}};
  srv->Answer(XML("<list><item id=\"1\">"));
  h = {};
  EXPECT_TRUE(api->Get(url, h, &list));
  // UnmarshalXML returns at the syntax error before it creates a Walker, so ArrayBegin never
  // touches the list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, "kept");

  // The client's size limit holds for XML as for JSON.
  api->SetMaxBodyBytes(64);
  srv->Answer(XML("<r><id>" + std::string(100, 'x') + "</id></r>"));
  h = {};
  out = {};
  auto err = api->Get(url, h, &out);
  // The message has no "xml:" prefix, and the record stays empty.
  EXPECT_EQ(err.Message(), "Get \"" + url.String() + "\": response body exceeds 64 bytes");
  EXPECT_EQ(out.Id, "");
}

}  // namespace
}  // namespace service::api
