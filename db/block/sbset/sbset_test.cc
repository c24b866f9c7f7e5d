#include "db/block/sbset/sbset.h"

#include <gtest/gtest.h>

#include "db/block/memstore.h"

namespace db::block::sbset {
namespace {

using base::context::Background;

// A list element: a named inline part.
class Entry final : public ComparableNamedSubBlock {
 public:
  explicit Entry(std::string name, std::string value = "") : name(std::move(name)), value(value) {}
  std::string_view GetName() const override { return name; }
  bool Equals(const ComparableNamedSubBlock* o) const override {
    auto* e = dynamic_cast<const Entry*>(o);
    return e && e->name == name && e->value == value;
  }
  std::string name;
  std::string value;
};
using EntryPtr = std::shared_ptr<Entry>;

using List = std::vector<NamedSubBlockPtr>;

// The container over a block's list.
template <class E>
class ListContainer final : public Container<E> {
 public:
  explicit ListContainer(std::shared_ptr<std::vector<std::shared_ptr<E>>> list)
      : list_(std::move(list)) {}
  std::shared_ptr<E> Get(int64_t i) const override {
    return i < static_cast<int64_t>(list_->size()) ? (*list_)[i] : nullptr;
  }
  int64_t Len() const override { return static_cast<int64_t>(list_->size()); }
  void Set(int64_t i, std::shared_ptr<E> e) override { (*list_)[i] = std::move(e); }
  void Truncate(int64_t n) override { list_->resize(n); }

 private:
  std::shared_ptr<std::vector<std::shared_ptr<E>>> list_;
};

// A block whose field 1 is a list of entries, stored as "name,name,...".
class DirBlock final : public Block, public BlockWithSubBlocks {
 public:
  std::shared_ptr<List> entries = std::make_shared<List>();

  std::shared_ptr<NamedSubBlockContainer> Container() {
    return std::make_shared<ListContainer<NamedSubBlock>>(entries);
  }
  Result<std::string> MarshalVT() const override {
    std::string out;
    for (const auto& e : *entries) out += std::string(e ? e->GetName() : "-") + ",";
    return out;
  }
  Error UnmarshalVT(std::string_view) override { return nullptr; }
  Error ApplySubBlock(uint32_t, SubBlockPtr) override { return nullptr; }
  SubBlockCtor GetSubBlockCtor(uint32_t id) override {
    if (id != 1) return nullptr;
    auto set = NewNamedSubBlockSet(Container(), Cursor());
    return [set](bool) -> SubBlockPtr { return set; };
  }
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override { return {}; }
};

std::shared_ptr<List> Names(std::initializer_list<const char*> names) {
  auto l = std::make_shared<List>();
  for (const char* n : names) l->push_back(n ? std::make_shared<Entry>(n) : nullptr);
  return l;
}

std::string Joined(const List& l) {
  std::string out;
  for (const auto& e : l) out += std::string(e ? e->GetName() : "-") + ",";
  return out;
}

std::shared_ptr<NamedSubBlockSet> NamedOver(std::shared_ptr<List> l) {
  return NewNamedSubBlockSet(std::make_shared<ListContainer<NamedSubBlock>>(std::move(l)),
                             Cursor());
}

TEST(SubBlockSet, WithoutContainer) {
  auto set = NewSubBlockSet(nullptr, Cursor());
  EXPECT_EQ(set->Len(), 0);
  EXPECT_FALSE(set->Get(0).first);
  EXPECT_FALSE(set->GetSubBlock(0));
  EXPECT_TRUE(set->GetSubBlocks().empty());
  EXPECT_FALSE(set->GetSubBlockCtor(0));
  EXPECT_EQ(set->ApplySubBlock(0, nullptr), ErrContainerNil);

  auto named = NewNamedSubBlockSet(nullptr, Cursor());
  EXPECT_FALSE(named->ValidateUnique(true));
  EXPECT_EQ(named->LookupIndexByName("a"), std::make_tuple(int64_t{-1}, NamedSubBlockPtr(), false));
  named->SortNamedRefs();
}

TEST(SubBlockSet, IndexAccess) {
  auto list = std::make_shared<std::vector<SubBlockPtr>>();
  for (const char* n : {"a", "b", "c"}) list->push_back(std::make_shared<Entry>(n));
  auto set = NewSubBlockSet(std::make_shared<ListContainer<SubBlock>>(list), Cursor());
  EXPECT_EQ(set->Len(), 3);
  EXPECT_FALSE(set->GetSubBlock(-1));
  EXPECT_FALSE(set->GetSubBlock(3));
  EXPECT_EQ(set->GetSubBlock(2), (*list)[2]);
  auto [elem, cur] = set->Get(1);
  EXPECT_EQ(elem, (*list)[1]);
  EXPECT_FALSE(cur);
  EXPECT_FALSE(set->Get(3).first);
  EXPECT_EQ(set->GetSubBlocks().size(), 3u);

  // A constructor answers by the length at the time it is called.
  SubBlockCtor ctor = set->GetSubBlockCtor(2);
  EXPECT_EQ(ctor(true), (*list)[2]);
  list->pop_back();
  EXPECT_FALSE(ctor(true));

  EXPECT_EQ(set->ApplySubBlock(2, std::make_shared<Entry>("x")), ErrOutOfRange);
  EXPECT_FALSE(set->ApplySubBlock(0, nullptr));
  EXPECT_FALSE((*list)[0]);
  EXPECT_EQ(set->GetSubBlocks().at(0), nullptr);

  // Swaps with an absent element change nothing; a swap with itself neither.
  SubBlockPtr b = (*list)[1];
  set->Swap(0, 1);
  EXPECT_EQ((*list)[1], b);
  set->Swap(1, 1);
  EXPECT_EQ((*list)[1], b);
}

TEST(NamedSubBlockSet, Lookups) {
  auto set = NamedOver(Names({"b", "d", "f"}));
  struct Case {
    const char* name;
    int64_t index;
    bool found;
  } exact[] = {{"d", 1, true}, {"c", 1, false}, {"a", 0, false}, {"g", -1, false}},
    folded[] = {{"D", 1, true}, {"x", 0, false}};
  for (const Case& c : exact) {
    auto [i, e, found] = set->LookupIndexByName(c.name);
    EXPECT_EQ(i, c.index) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(e != nullptr, c.found) << c.name;
  }
  for (const Case& c : folded) {
    auto [i, e, found] = set->LookupIndexByNameCaseInsensitive(c.name);
    EXPECT_EQ(i, c.index) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
  auto hit = set->LookupByName("f");
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.elem->GetName(), "f");
  EXPECT_FALSE(hit.cursor);
  EXPECT_FALSE(set->LookupByName("e").elem);

  // Simple case folding beyond ASCII: the Kelvin sign folds to k, and Σ to σ.
  auto unicode =
      NamedOver(Names({"\xE2\x84\xAA"
                       "elvin",
                       "\xCE\xA3"
                       "igma"}));
  EXPECT_TRUE(std::get<2>(unicode->LookupIndexByNameCaseInsensitive("kELVIN")));
  EXPECT_EQ(std::get<0>(unicode->LookupIndexByNameCaseInsensitive("\xCF\x83"
                                                                  "IGMA")),
            1);
}

TEST(NamedSubBlockSet, SortAndDelete) {
  auto list = Names({"b", "ab", "a", "B"});
  auto set = NamedOver(list);
  EXPECT_FALSE(set->BlockPreWriteHook());
  EXPECT_EQ(Joined(*list), "B,a,ab,b,");

  struct Case {
    const char* del;
    const char* want;
  } cases[] = {{"d", "b,f,"}, {"b", "f,d,"}, {"x", "b,d,f,"}};
  for (const Case& c : cases) {
    auto l = Names({"b", "d", "f"});
    auto r = NamedOver(l)->DeleteByName(c.del);
    EXPECT_EQ(Joined(*l), c.want) << c.del;
    EXPECT_EQ(r.found, std::string(c.del) != "x");
  }
  auto single = Names({"only"});
  EXPECT_TRUE(NamedOver(single)->DeleteByName("only").found);
  EXPECT_TRUE(single->empty());

  // Absent elements are never moved; the present ones around them still sort.
  auto holes = Names({"c", nullptr, "a"});
  NamedOver(holes)->SortNamedRefs();
  EXPECT_EQ(Joined(*holes), "a,-,c,");
  EXPECT_EQ(NamedOver(holes)->ApplySubBlock(1, nullptr), ErrNotNamed);
  EXPECT_TRUE(NamedOver(holes)->Less(0, 1));
  EXPECT_FALSE(NamedOver(holes)->Less(1, 0));
  EXPECT_TRUE(NamedOver(holes)->Less(0, 3));
}

TEST(NamedSubBlockSet, ValidateUnique) {
  auto set = NamedOver(Names({"x", "", ""}));
  Error err = set->ValidateUnique(false);
  EXPECT_TRUE(base::errors::Is(err, ErrNameNotUnique));
  EXPECT_EQ(err.Message(), "[2]: : sub-block name is not unique");
  err = set->ValidateUnique(true);
  EXPECT_TRUE(base::errors::Is(err, ErrNameEmpty));
  EXPECT_EQ(err.Message(), "[1]: sub-block name is empty");
  EXPECT_EQ(NamedOver(Names({"x", "y", "x"}))->ValidateUnique(false).Message(),
            "[2]: x: sub-block name is not unique");
  EXPECT_FALSE(NamedOver(Names({nullptr, "x", nullptr}))->ValidateUnique(true));
}

// Element cursors follow their elements through swaps, sorts and deletes, and a written set
// goes out sorted.
TEST(NamedSubBlockSet, CursorsFollowElements) {
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  auto dir = std::make_shared<DirBlock>();
  *dir->entries = *Names({"f", "b", "d"});
  root.SetBlock(dir, true);
  Cursor set_cursor = root.FollowSubBlock(1);
  ASSERT_TRUE(set_cursor);
  auto set = NewNamedSubBlockSet(dir->Container(), set_cursor);

  auto d = set->LookupIndexByNameCaseInsensitive("d");
  auto d_cursor = set->LookupByNameCaseInsensitive("d").cursor;
  ASSERT_TRUE(d_cursor);
  EXPECT_EQ(std::get<0>(d), 2);
  set->SortNamedRefs();
  EXPECT_EQ(Joined(*dir->entries), "b,d,f,");
  EXPECT_TRUE(set_cursor.FollowSubBlock(1).SamePosition(d_cursor));
  EXPECT_EQ(d_cursor.GetBlock().first, (*dir->entries)[1]);

  // Deleting b moves f into index 0, cursor and all; b's cursor is handed back.
  auto f_cursor = set->LookupByName("f").cursor;
  auto gone = set->DeleteByName("b");
  ASSERT_TRUE(gone.found);
  EXPECT_EQ(gone.elem->GetName(), "b");
  EXPECT_TRUE(gone.cursor);
  EXPECT_EQ(Joined(*dir->entries), "f,d,");
  EXPECT_TRUE(set_cursor.FollowSubBlock(0).SamePosition(f_cursor));

  set_cursor.MarkDirty();
  auto written = tx->Write(Background(), false);
  ASSERT_FALSE(written.err) << written.err.Message();
  auto data = store->GetBlock(Background(), *written.ref);
  ASSERT_TRUE(data.has_value() && data->has_value());
  EXPECT_EQ(**data, "d,f,");
}

TEST(NamedSubBlocks, SortAndCompare) {
  std::vector<EntryPtr> none, one{std::make_shared<Entry>("a")};
  SortNamedSubBlocks(none);
  SortNamedSubBlocks(one);
  EXPECT_EQ(one[0]->name, "a");
  std::vector<EntryPtr> mixed{std::make_shared<Entry>("b"), std::make_shared<Entry>("B"),
                              std::make_shared<Entry>("ab"), std::make_shared<Entry>("a")};
  SortNamedSubBlocks(mixed);
  EXPECT_EQ(mixed[0]->name + mixed[1]->name + mixed[2]->name + mixed[3]->name, "Baabb");

  auto same = CompareNamedSubBlocks(mixed, mixed);
  EXPECT_TRUE(same.added.empty() && same.removed.empty() && same.changed.empty());

  std::vector<EntryPtr> old{std::make_shared<Entry>("a", "1")};
  std::vector<EntryPtr> updated{std::make_shared<Entry>("a", "2"), std::make_shared<Entry>("b")};
  auto diff = CompareNamedSubBlocks(old, updated);
  ASSERT_EQ(diff.added.size(), 1u);
  EXPECT_EQ(diff.added[0], updated[1]);
  EXPECT_TRUE(diff.removed.empty());
  ASSERT_EQ(diff.changed.size(), 1u);
  EXPECT_EQ(diff.changed[0], updated[0]);

  std::vector<EntryPtr> two{std::make_shared<Entry>("a"), std::make_shared<Entry>("c")};
  auto removed = CompareNamedSubBlocks(two, {}).removed;
  EXPECT_EQ(removed.size(), 2u);
}

}  // namespace
}  // namespace db::block::sbset
