// Every decoder of bytes read from a database file, on arbitrary input: the first byte picks the
// decoder, the rest is the input. Records are also replayed into a free-space map, and a set of
// node pages is walked as a tree by every descent and rebuilt by the tree builder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "db/q9db/builder.h"
#include "db/q9db/format.h"
#include "db/q9db/memstorage.h"
#include "db/q9db/node.h"
#include "db/q9db/space.h"

using namespace db::q9db;

namespace {

// The input is a list of pages, each a page number byte (pages 4 to 35), a 16-bit length and
// that many bytes of the page, whose checksum is then made right; the first page is the root.
void Tree(Bytes in) {
  MemStorage s(std::make_shared<MemDisk>());
  uint64_t root = 0;
  while (in.size() >= 3) {
    uint64_t page = 4 + in[0] % 32;
    size_t len = std::min<size_t>({Get16(in.data() + 1), in.size() - 3, 4092});
    std::string img(AsView(in.subspan(3, len)));
    img.resize(kPageSize, '\0');
    auto* b = reinterpret_cast<uint8_t*>(img.data());
    Put32(b + 4092, Crc({b, 4092}));
    (void)s.WriteFull(AsBytes(img), PageOff(page));
    if (root == 0) root = page;
    in = in.subspan(3 + len);
  }
  if (root == 0) return;
  auto ctx = base::context::Background();
  Pager p(&s, 1 << 20);
  std::vector<std::string_view> keys = {"", "a", "m", "n", "z"};
  for (std::string_view k : keys) {
    if (auto r = p.Get(root, k); r && r->second) (void)p.ReadValue(r->first);
  }
  (void)p.GetBatch(ctx, root, keys);
  for (bool reverse : {false, true}) {
    Cursor c(&p, root);
    c.Seek(std::nullopt, reverse);
    for (int i = 0; i < 100000 && c.Valid(); i++) c.Step(reverse);
  }
  uint64_t next = 64;
  PageWriter out(
      &p.cache(),
      [&](uint64_t want) -> Result<Run> {
        Run r{next, std::min<uint64_t>(want, 16)};
        next += r.n;
        return r;
      },
      [&](Bytes data, uint64_t page) { return s.WriteFull(data, PageOff(page)); });
  Builder b(&p, &out);
  std::vector<Change> changes = {{"b", false, DVal{"1", {}, false, false}},
                                 {"o", true, {}}};
  if (auto top = b.Build(root, changes); top && *top) (void)b.Place(**top);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1);
  std::string page(AsView(in).substr(0, kPageSize));
  page.resize(kPageSize, '\0');
  switch (data[0] % 7) {
    case 0:
      (void)DecodeHeader(AsBytes(page));
      break;
    case 1:
      (void)DecodeSuperblock(AsBytes(page));
      break;
    case 2:
      if (auto r = DecodeRecord(in, Get64(reinterpret_cast<const uint8_t*>(page.data()) + 8), 0)) {
        r->Own();
        Space sp;
        (void)sp.Replay(*r, 1 << 20);
      }
      break;
    case 3:
      (void)Space::Decode(in, 1 << 20);
      break;
    case 4: {
      // A page whose checksum is right, so that the entries are decoded and searched.
      Put32(reinterpret_cast<uint8_t*>(page.data()) + 4092, Crc(AsBytes(page).first(4092)));
      auto n = Node::Decode(std::make_shared<std::string>(page));
      if (n) {
        for (size_t i = 0; i < (*n)->n(); i++) {
          (void)(*n)->SearchFrom(0, (*n)->Key(i));
          if ((*n)->leaf()) (void)(*n)->Val(i);
        }
        (void)(*n)->Fill();
      }
      break;
    }
    case 5:
      (void)DecodePin(AsBytes(page).first(32));
      break;
    case 6:
      Tree(in);
      break;
  }
  return 0;
}
