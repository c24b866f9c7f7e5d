#include "db/world/graph.h"

#include <gtest/gtest.h>

#include "db/world/path.h"
#include "db/world/testing/memworld.h"
#include "db/world/testing/quads.h"

namespace db::world {
namespace {

using testing::Q;

using base::context::Background;

TEST(GraphTerms, ParseTable) {
  struct Case {
    std::string text;
    GraphValueKind kind;
    std::string value, extra;
  } cases[] = {
      {"<a/b>", GraphValueKind::kIRI, "a/b", ""},
      {"<>", GraphValueKind::kString, "<>", ""},  // two characters: a string, not an IRI
      {"_:n1", GraphValueKind::kBlank, "n1", ""},
      {"\"k\"", GraphValueKind::kString, "k", ""},
      {"\"a\\\"b\\\\c\\n\\r\\t\"", GraphValueKind::kString, "a\"b\\c\n\r\t", ""},
      {"\"a\\qb\"", GraphValueKind::kString, "a\\qb", ""},  // unknown escape kept
      {"\"v\"^^<t/x>", GraphValueKind::kTypedString, "v", "t/x"},
      {"\"v\\\"^^<no\"^^<t>", GraphValueKind::kTypedString, "v\"^^<no", "t"},
      {"\"hi\"@en", GraphValueKind::kLangString, "hi", "en"},
      {"plain", GraphValueKind::kString, "plain", ""},
      {"\"a\"b", GraphValueKind::kString, "\"a\"b", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseGraphValue(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind, c.kind) << c.text;
    EXPECT_EQ(v->value, c.value) << c.text;
    EXPECT_EQ(v->extra, c.extra) << c.text;
  }
  EXPECT_FALSE(ParseGraphValue(""));
  EXPECT_EQ(GraphValueText(std::nullopt), "");
}

TEST(GraphTerms, WrittenValuesSurviveAParse) {
  const std::string tricky = "back\\slash \"quote\"\nline\r\ttab";
  for (GraphValue v : {GraphValue::String(tricky), GraphValue::String(""),
                       GraphValue{GraphValueKind::kTypedString, tricky, "t"},
                       GraphValue{GraphValueKind::kLangString, tricky, "de"},
                       GraphValue::IRI("a/b"), GraphValue{GraphValueKind::kBlank, "b", ""}}) {
    auto text = GraphValueText(v);
    EXPECT_EQ(ParseGraphValue(text), v) << text;
  }
  EXPECT_EQ(GraphValueText(GraphValue::String("a\tb")), "\"a\\tb\"");
  EXPECT_EQ(CanonicalGraphValue("plain"), "\"plain\"");
  EXPECT_EQ(CanonicalGraphValue(""), "");
}

TEST(GraphTerms, KeysAndValidation) {
  EXPECT_EQ(*GraphValueToKey("<a/b>"), "a/b");
  EXPECT_EQ(*GraphValueToKey("<>"), "");
  for (auto bad : {"a/b", "<a/b", "", "\"a\""}) {
    EXPECT_EQ(GraphValueToKey(bad).error(), ErrNotObjectIRI()) << bad;
  }
  EXPECT_EQ(KeyToGraphValue("k"), "<k>");
  EXPECT_EQ(KeyToGraphValue(""), "");

  struct Case {
    GraphQuad q;
    Error want;
  } cases[] = {
      {Q("\"k\"", "<p>", "<o>"), ErrQuadSubjectIRI()}, {Q("<>", "<p>", "<o>"), ErrQuadSubjectIRI()},
      {Q("<s>", "<p>", "\"v\""), ErrQuadObjectIRI()},  {Q("", "<p>", "<o>"), ErrQuadSubjectEmpty()},
      {Q("<s>", "", "<o>"), ErrQuadPredicateEmpty()},  {Q("<s>", "<p>", ""), ErrQuadObjectEmpty()},
      {Q("<s>", "\"any\"", "<o>", "\"l\""), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GraphQuadToCayleyQuad(&c.q, true).err, c.want) << c.q.subject << c.q.obj;
  }
  auto loose = GraphQuadToCayleyQuad(&cases[0].q, false);
  EXPECT_FALSE(loose.err);
  EXPECT_EQ(loose.quad.subject(), GraphValue::String("k"));
  EXPECT_EQ(GraphQuadToCayleyQuad(nullptr, false).err, ErrQuadNil());

  auto a = GraphQuadToCayleyQuad(&cases[6].q, false).quad;
  auto b = a;
  b.v[3] = GraphValue::String("other label");
  EXPECT_TRUE(QuadEqual(a, b));
  b.v[2] = GraphValue::IRI("x");
  EXPECT_FALSE(QuadEqual(a, b));
  EXPECT_EQ(CayleyQuadToGraphQuad(a), GraphQuadToQuad(Q("<s>", "\"any\"", "<o>", "\"l\"")));
}

// ---- path queries against small graphs ----

std::shared_ptr<testing::MemWorld> Graph(std::vector<GraphQuad> quads) {
  auto w = testing::MemWorld::New();
  for (const auto& q : quads) EXPECT_FALSE(w->SetGraphQuad(Background(), q));
  return w;
}

GraphPathStep Step(GraphPathDirection d, uint32_t limit = 100) { return {d, "<p>", limit}; }

TEST(GraphPath, Table) {
  using D = GraphPathDirection;
  struct Case {
    const char* name;
    std::vector<GraphQuad> graph;
    GraphPathQuery q;
    std::vector<std::string> want;
    Error err = nullptr;
  } cases[] = {
      {"no steps dedups and cuts before sorting",
       {},
       {{"c", "", "a", "c", "b"}, {}, 2},
       {"a", "c"}},
      {"out then in",
       {Q("<a>", "<p>", "<b>"), Q("<c>", "<p>", "<b>")},
       {{"a"}, {Step(D::kOut), Step(D::kIn)}, 10},
       {"a", "c"}},
      {"both over a self loop", {Q("<k>", "<p>", "<k>")}, {{"k"}, {Step(D::kBoth)}, 10}, {"k"}},
      {"both picks the other end",
       {Q("<a>", "<p>", "<b>"), Q("<c>", "<p>", "<a>")},
       {{"a"}, {Step(D::kBoth)}, 10},
       {"b", "c"}},
      {"literal object fails",
       {Q("<a>", "<p>", "\"v\"")},
       {{"a"}, {Step(D::kOut)}, 10},
       {},
       ErrNotObjectIRI()},
      {"empty IRI skipped", {Q("<a>", "<p>", "<>")}, {{"a"}, {Step(D::kOut)}, 10}, {}},
      {"result limit keeps the first found",
       {Q("<a>", "<p>", "<z>"), Q("<a>", "<p>", "<y>"), Q("<b>", "<p>", "<x>")},
       {{"b", "a"}, {Step(D::kOut)}, 2},
       {"y", "z"}},
      {"other predicates ignored", {Q("<a>", "<q>", "<b>")}, {{"a"}, {Step(D::kOut)}, 10}, {}},
      {"zero result limit", {}, {{"a"}, {}, 0}, {}, ErrPathResultLimit()},
      {"empty predicate first", {}, {{"a"}, {{D::kOut, "", 0}}, 1}, {}, ErrPathStepPredicate()},
      {"zero step limit", {}, {{"a"}, {Step(D::kOut, 0)}, 1}, {}, ErrPathStepLimit()},
      {"bad direction", {}, {{"a"}, {Step(D::kUnspecified)}, 1}, {}, ErrPathStepDirection()},
  };
  for (const auto& c : cases) {
    auto w = Graph(c.graph);
    auto got = QueryGraphPathWithLookups(Background(), *w, &c.q);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->object_keys, c.want) << c.name;
  }
}

TEST(GraphPath, QuadsAndOneStepHelpers) {
  auto w = Graph({Q("<b>", "<p>", "<c>"), Q("<a>", "<p>", "<b>"), Q("<a>", "<p>", "<b>")});
  GraphPathQuery q{
      {"a"}, {Step(GraphPathDirection::kOut), Step(GraphPathDirection::kOut)}, 10, true};
  auto got = QueryGraphPathWithLookups(Background(), *w, &q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->object_keys, (std::vector<std::string>{"c"}));
  EXPECT_EQ(got->quads, (std::vector<GraphQuad>{Q("<a>", "<p>", "<b>"), Q("<b>", "<p>", "<c>")}));

  auto keys = CollectGraphPathStepWithKeys(Background(), *w, {"a"}, GraphPathDirection::kOut,
                                           1000000, "<p>");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(CollectGraphPathStepWithKeys(Background(), *w, {}, GraphPathDirection::kOut, 1, "<p>")
                  ->empty());
  EXPECT_TRUE(QueryGraphPathWithLookups(Background(), *w, nullptr)->object_keys.empty());

  GraphPattern p = NewGraphPattern(Q("<a>", "", ""));
  EXPECT_TRUE(p.Matches(Q("<a>", "<x>", "<y>", "l")));
  EXPECT_FALSE(p.Matches(Q("<b>", "<x>", "<a>")));
  EXPECT_EQ(NewGraphPattern(Q("bare", "", "")).subject, "\"bare\"");
}

}  // namespace
}  // namespace db::world
