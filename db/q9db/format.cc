#include "db/q9db/format.h"

#include "util/crc32c/crc32c.h"

namespace db::q9db {

namespace errors = base::errors;

const Error& ErrChecksum() {
  static const Error e = errors::New("q9fern database checksum mismatch");
  return e;
}
const Error& ErrNotDatabase() {
  static const Error e = errors::New("not an q9fern database");
  return e;
}
const Error& ErrUnsupported() {
  static const Error e = errors::New("unsupported q9fern database format");
  return e;
}
const Error& ErrTruncated() {
  static const Error e = errors::New("truncated encoding");
  return e;
}

namespace {

constexpr char kMagic[8] = {'Q', '9', 'F', 'E', 'R', 'N', 'D', 'B'};
constexpr uint32_t kDeltaMark = 0x44454C54;

}  // namespace

uint32_t CrcContinue(uint32_t prev, Bytes b) { return util::crc32c::Extend(prev, b); }

uint32_t Crc(Bytes b) { return CrcContinue(0, b); }

int UvarintLen(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

void PutVarint(std::string& out, int64_t v) {
  PutUvarint(out, (uint64_t(v) << 1) ^ uint64_t(v >> 63));
}

void PutBytes(std::string& out, std::string_view b) {
  PutUvarint(out, b.size());
  out.append(b);
}

void PutFixed32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void PutFixed64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

void PutValue(std::string& out, const Value& v) {
  if (v.del) {
    out.push_back(2);
  } else if (v.is_ref) {
    out.push_back(1);
    PutFixed64(out, v.ref.off);
    PutFixed32(out, v.ref.n);
    PutFixed32(out, v.ref.crc);
  } else {
    out.push_back(0);
    PutBytes(out, v.inl);
  }
}

// Decoder.

void Decoder::Failed() {
  if (!err_) err_ = ErrTruncated();
  b_ = {};
}

bool Decoder::Need(size_t n) {
  if (err_) return false;
  if (b_.size() < n) {
    Failed();
    return false;
  }
  return true;
}

uint64_t Decoder::Uvarint() {
  uint64_t v = 0;
  for (int i = 0; i < 10; i++) {
    if (!Need(1)) return 0;
    uint8_t c = b_[0];
    b_ = b_.subspan(1);
    if (i == 9 && c > 1) {
      Failed();
      return 0;
    }
    v |= uint64_t(c & 0x7F) << (7 * i);
    if (c < 0x80) return v;
  }
  Failed();
  return 0;
}

int64_t Decoder::Varint() {
  uint64_t u = Uvarint();
  return int64_t(u >> 1) ^ -int64_t(u & 1);
}

std::string_view Decoder::ByteString() {
  uint64_t n = Uvarint();
  if (err_ || !Need(n)) return {};
  std::string_view s = AsView(b_.first(n));
  b_ = b_.subspan(n);
  return s;
}

uint8_t Decoder::U8() {
  if (!Need(1)) return 0;
  uint8_t v = b_[0];
  b_ = b_.subspan(1);
  return v;
}

uint32_t Decoder::U32() {
  if (!Need(4)) return 0;
  uint32_t v = Get32(b_.data());
  b_ = b_.subspan(4);
  return v;
}

uint64_t Decoder::U64() {
  if (!Need(8)) return 0;
  uint64_t v = Get64(b_.data());
  b_ = b_.subspan(8);
  return v;
}

void Decoder::Skip(size_t n) {
  if (Need(n)) b_ = b_.subspan(n);
}

Value Decoder::ReadValue(uint8_t tag) {
  Value v;
  switch (tag) {
    case 0:
      v.inl = ByteString();
      break;
    case 1:
      v.is_ref = true;
      v.ref.off = U64();
      v.ref.n = U32();
      v.ref.crc = U32();
      break;
    case 2:
      v.del = true;
      break;
    default:
      Failed();
  }
  return v;
}

// Header.

std::string Header::Encode() const {
  std::string p(kPageSize, '\0');
  auto* b = reinterpret_cast<uint8_t*>(p.data());
  std::memcpy(b, kMagic, 8);
  Put32(b + 8, version);
  Put32(b + 12, kPageSize);
  Put64(b + 16, compat);
  Put64(b + 24, rocompat);
  Put64(b + 32, incompat);
  b[40] = checksum;
  b[41] = index;
  b[42] = values;
  Put32(b + 44, inline_max);
  Put32(b + 4092, Crc({b, 4092}));
  return p;
}

Result<Header> DecodeHeader(Bytes p) {
  if (p.size() < kPageSize || std::memcmp(p.data(), kMagic, 8) != 0) {
    return errors::Fail(ErrNotDatabase());
  }
  if (Get32(p.data() + 4092) != Crc(p.first(4092))) return errors::Fail(ErrChecksum());
  Header h;
  h.version = Get32(p.data() + 8);
  h.compat = Get64(p.data() + 16);
  h.rocompat = Get64(p.data() + 24);
  h.incompat = Get64(p.data() + 32);
  h.checksum = p[40];
  h.index = p[41];
  h.values = p[42];
  h.inline_max = Get32(p.data() + 44);
  if (Get32(p.data() + 12) != kPageSize || h.incompat != 0 || h.rocompat != 0 || h.checksum != 1 ||
      h.index != 1 || h.values != 1 || h.inline_max > kMaxInline) {
    return errors::Fail(ErrUnsupported());
  }
  return h;
}

// Pins.

std::string Pin::Encode() const {
  std::string s(32, '\0');
  auto* b = reinterpret_cast<uint8_t*>(s.data());
  Put64(b, seq);
  Put64(b + 8, ckpt);
  Put32(b + 16, Crc({b, 16}));
  return s;
}

std::optional<Pin> DecodePin(Bytes s) {
  if (s.size() < 20 || Get32(s.data() + 16) != Crc(s.first(16))) return std::nullopt;
  return Pin{Get64(s.data()), Get64(s.data() + 8)};
}

// Superblocks.

std::string Superblock::Encode() const {
  std::string p(kPageSize, '\0');
  auto* b = reinterpret_cast<uint8_t*>(p.data());
  Put64(b, gen);
  Put64(b + 8, seq);
  Put64(b + 16, root);
  Put64(b + 24, count);
  Put64(b + 32, tree_pages);
  Put64(b + 40, space.off);
  Put64(b + 48, space_seq);
  Put64(b + 56, log_pos);
  Put64(b + 64, log_end);
  Put32(b + 72, space.n);
  Put32(b + 76, space.crc);
  Put32(b + 80, log_crc);
  uint32_t c = Crc({b, 84});
  if (deltas.empty()) {
    Put32(b + 84, c);
    return p;
  }
  Put32(b + 84, c ^ kDeltaMark);
  Put16(b + 88, uint16_t(deltas.size()));
  Put16(b + 90, round);
  size_t at = 94;
  if (cursor) {
    Put16(b + 92, uint16_t(cursor->size()));
    std::memcpy(b + 94, cursor->data(), cursor->size());
    at += cursor->size();
  } else {
    Put16(b + 92, 65535);
  }
  for (const DeltaRef& d : deltas) {
    Put64(b + at, d.root);
    Put64(b + at + 8, d.head);
    Put64(b + at + 16, d.pages);
    at += 24;
  }
  Put32(b + 4092, Crc({b, 4092}));
  return p;
}

std::optional<Superblock> DecodeSuperblock(Bytes p) {
  if (p.size() < kPageSize) return std::nullopt;
  const uint8_t* b = p.data();
  uint32_t c = Crc(p.first(84));
  uint32_t w = Get32(b + 84);
  Superblock sb;
  if (w != c) {
    if (w != (c ^ kDeltaMark) || Get32(b + 4092) != Crc(p.first(4092))) return std::nullopt;
    uint16_t n = Get16(b + 88);
    sb.round = Get16(b + 90);
    uint16_t len = Get16(b + 92);
    if (len != 65535 && len > 1024) return std::nullopt;
    if (n > 64 || sb.round > n) return std::nullopt;
    size_t at = 94;
    if (len != 65535) {
      sb.cursor.emplace(reinterpret_cast<const char*>(b + 94), len);
      at += len;
    }
    for (uint16_t i = 0; i < n; i++, at += 24) {
      sb.deltas.push_back({Get64(b + at), Get64(b + at + 8), Get64(b + at + 16)});
    }
  }
  sb.gen = Get64(b);
  sb.seq = Get64(b + 8);
  sb.root = Get64(b + 16);
  sb.count = Get64(b + 24);
  sb.tree_pages = Get64(b + 32);
  sb.space.off = Get64(b + 40);
  sb.space_seq = Get64(b + 48);
  sb.log_pos = Get64(b + 56);
  sb.log_end = Get64(b + 64);
  sb.space.n = Get32(b + 72);
  sb.space.crc = Get32(b + 76);
  sb.log_crc = Get32(b + 80);
  if (sb.gen == 0) return std::nullopt;
  return sb;
}

Result<Superblock> ChooseSuperblock(Bytes pages) {
  std::optional<Superblock> a, b;
  if (pages.size() >= kPageSize) a = DecodeSuperblock(pages.first(kPageSize));
  if (pages.size() >= 2 * kPageSize) b = DecodeSuperblock(pages.subspan(kPageSize, kPageSize));
  if (a && b) return a->gen > b->gen ? *a : *b;
  if (b) return *b;
  if (a) return *a;
  return errors::Fail(errors::Wrap(ErrChecksum(), "no valid superblock"));
}

// Records.

size_t Record::Estimate() const {
  size_t n = 77 + 20 * frees.size();
  for (const Op& op : ops) n += op.key.size() + (op.del ? 1 : op.val.Size()) + 10;
  return n;
}

std::string Record::Encode(uint32_t prev) {
  std::string out;
  if (kind == kJump) {
    out.resize(kHeaderLen);
    PutFixed64(out, next.start);
    PutFixed64(out, next.n);
  } else {
    out.reserve(Estimate());
    out.resize(kHeaderLen);
    PutUvarint(out, released.seq);
    PutUvarint(out, released.ckpt);
    PutUvarint(out, durable);
    PutVarint(out, delta);
    PutUvarint(out, ops.size());
    for (const Op& op : ops) {
      PutBytes(out, op.key);
      if (op.del) {
        out.push_back(2);
      } else {
        PutValue(out, op.val);
      }
    }
    PutUvarint(out, frees.size());
    for (const ExtentRef& f : frees) {
      PutUvarint(out, f.off);
      PutUvarint(out, f.n);
    }
  }
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  size = uint32_t(out.size());
  Put32(b, size);
  Put64(b + 8, seq);
  b[16] = kind;
  crc = CrcContinue(prev, {b + 8, out.size() - 8});
  Put32(b + 4, crc);
  return out;
}

void Record::Own() {
  size_t total = 0;
  for (const Op& op : ops) total += op.key.size() + op.val.inl.size();
  auto buf = std::make_shared<std::string>();
  buf->reserve(total);
  for (const Op& op : ops) {
    buf->append(op.key);
    buf->append(op.val.inl);
  }
  size_t at = 0;
  for (Op& op : ops) {
    op.key = std::string_view(*buf).substr(at, op.key.size());
    at += op.key.size();
    op.val.inl = std::string_view(*buf).substr(at, op.val.inl.size());
    at += op.val.inl.size();
  }
  own = std::move(buf);
}

std::optional<Record> DecodeRecord(Bytes w, uint64_t expect, uint32_t prev) {
  if (w.size() < kHeaderLen) return std::nullopt;
  uint32_t len = Get32(w.data());
  if (len <= 16 || len < kHeaderLen || w.size() < len) return std::nullopt;
  Record r;
  r.seq = Get64(w.data() + 8);
  r.kind = w[16];
  if (r.seq != expect) return std::nullopt;
  r.crc = Get32(w.data() + 4);
  if (CrcContinue(prev, w.subspan(8, len - 8)) != r.crc) return std::nullopt;
  r.size = len;
  Decoder d(w.subspan(kHeaderLen, len - kHeaderLen));
  if (r.kind == kJump) {
    // A jump record is exactly its header and the next run.
    if (len != kJumpLen) return std::nullopt;
    r.next.start = d.U64();
    r.next.n = d.U64();
    return r;
  }
  r.released.seq = d.Uvarint();
  r.released.ckpt = d.Uvarint();
  r.durable = d.Uvarint();
  r.delta = d.Varint();
  uint64_t nops = d.Uvarint();
  if (nops > d.Left()) return std::nullopt;
  r.ops.reserve(nops);
  for (uint64_t i = 0; i < nops && d.ok(); i++) {
    Op op;
    op.key = d.ByteString();
    op.val = d.ReadValue();
    op.del = op.val.del;
    r.ops.push_back(op);
  }
  uint64_t nfree = d.Uvarint();
  if (nfree > d.Left()) return std::nullopt;
  r.frees.reserve(nfree);
  for (uint64_t i = 0; i < nfree && d.ok(); i++) {
    ExtentRef f;
    f.off = d.Uvarint();
    f.n = uint32_t(d.Uvarint());
    r.frees.push_back(f);
  }
  if (!d.ok()) return std::nullopt;
  return r;
}

}  // namespace db::q9db
