// Every decoder of bytes read from a database file, on arbitrary input: the first byte picks the
// decoder, the rest is the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "db/q9db/format.h"
#include "db/q9db/node.h"
#include "db/q9db/space.h"

using namespace db::q9db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1);
  std::string page(AsView(in).substr(0, kPageSize));
  page.resize(kPageSize, '\0');
  switch (data[0] % 6) {
    case 0:
      (void)DecodeHeader(AsBytes(page));
      break;
    case 1:
      (void)DecodeSuperblock(AsBytes(page));
      break;
    case 2:
      if (auto r = DecodeRecord(in, Get64(reinterpret_cast<const uint8_t*>(page.data()) + 8), 0)) {
        r->Own();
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
  }
  return 0;
}
