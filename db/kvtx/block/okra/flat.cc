// The zero-copy page: spans into one copy of the stored bytes.
#include "db/kvtx/block/okra/internal.h"
#include "proto/runtime/wire.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;

namespace {

using Span = FlatPage::Span;

struct Field {
  uint32_t num = 0;
  uint32_t wire = 0;
  uint64_t value = 0;
  // A varint whose tenth byte is above 1: skipped as an unknown field, refused in a known one.
  bool loose = false;
  Span span;
};

Error malformed(std::string_view what) { return errors::Wrap(ErrMalformedPage, what); }

// Reads a varint of at most ten bytes at p, advancing it; loose (when given) is set instead of
// failing on a tenth byte above 1.
bool readVarint(std::string_view w, size_t& p, uint64_t& out, bool* loose = nullptr) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= w.size()) return false;
    uint8_t b = static_cast<uint8_t>(w[p++]);
    if (i == 9 && b > 1) {
      if (!loose) return false;
      *loose = true;
    }
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;
}

// Walks the fields of w, whose first byte lies at base in the page buffer. Unknown fields pass as
// the record decoder passes them: a group is skipped with its content (its visit sees wire type
// 3), and a loose varint is marked for the visitor to refuse in a known field.
template <class F>
Error forEachField(std::string_view w, uint32_t base, F&& visit) {
  size_t p = 0;
  while (p < w.size()) {
    uint64_t tag;
    if (!readVarint(w, p, tag)) return malformed("field key");
    Field f;
    f.wire = static_cast<uint32_t>(tag & 7);
    f.num = static_cast<uint32_t>(tag >> 3);
    switch (f.wire) {
      case 0:
        if (!readVarint(w, p, f.value, &f.loose)) return malformed("varint");
        break;
      case 3: {
        const uint8_t* begin = reinterpret_cast<const uint8_t*>(w.data());
        const uint8_t* q = begin + p;
        if (proto::runtime::SkipField(q, begin + w.size(), tag, begin) !=
            proto::runtime::Status::kOk) {
          return malformed("group");
        }
        p = static_cast<size_t>(q - begin);
        break;
      }
      case 1:
        if (w.size() - p < 8) return malformed("truncated field");
        p += 8;
        break;
      case 5:
        if (w.size() - p < 4) return malformed("truncated field");
        p += 4;
        break;
      case 2: {
        uint64_t n;
        if (!readVarint(w, p, n) || n > w.size() - p) return malformed("length");
        f.span = Span{base + static_cast<uint32_t>(p), static_cast<uint32_t>(n)};
        p += n;
        break;
      }
      default:
        return malformed(fmt::format("wire type {}", f.wire));
    }
    if (Error err = visit(f)) return err;
  }
  return nullptr;
}

}  // namespace

Result<std::string> FlatPage::MarshalVT() const { return has_buf_ ? buf_ : std::string(); }

Error FlatPage::UnmarshalDecodedBlock(std::string_view data) {
  if (data.size() > 0xffffffffu) return malformed("page larger than 4 GiB");
  size_t count = 0;
  Error err = forEachField(data, 0, [&](const Field& f) -> Error {
    if (f.num == 7 && f.wire == 2) ++count;
    return nullptr;
  });
  if (err) return err;
  FlatPage out;
  out.buf_.assign(data.data(), data.size());
  out.has_buf_ = true;
  out.entries_.reserve(count);
  std::string_view buf(out.buf_);
  auto view = [&](Span s) { return buf.substr(s.off, s.n); };
  auto decodeRef = [&](Span s, Ref& r) -> Error {
    return forEachField(view(s), s.off, [&](const Field& f) -> Error {
      if (f.num != 1 || f.wire != 2) return nullptr;
      r = Ref{};
      return forEachField(view(f.span), f.span.off, [&](const Field& h) -> Error {
        if (h.num == 1 && h.wire == 0 && h.loose) return malformed("varint");
        if (h.num == 1 && h.wire == 0) r.hash_type = static_cast<int32_t>(uint32_t(h.value));
        if (h.num == 2 && h.wire == 2) r.digest = h.span;
        return nullptr;
      });
    });
  };
  auto decodeEntry = [&](Span s) -> Error {
    FlatEntry e;
    Error err = forEachField(view(s), s.off, [&](const Field& f) -> Error {
      if (f.num < 1 || f.num > 8) return nullptr;
      static constexpr uint32_t kWire[9] = {0, 0, 2, 2, 0, 2, 2, 0, 2};
      if (f.wire != kWire[f.num]) {
        return malformed(fmt::format("wire type {} for entry field {}", f.wire, f.num));
      }
      if (f.loose) return malformed("varint");
      switch (f.num) {
        case 1:
          e.flags = f.value ? (e.flags | kAnchor) : (e.flags & ~kAnchor);
          break;
        case 2:
          e.key = f.span;
          break;
        case 3:
          e.hash = f.span;
          break;
        case 4:
          e.size = f.value;
          break;
        case 5:
          return decodeRef(f.span, e.child);
        case 6:
          return decodeRef(f.span, e.value);
        case 7:
          e.flags = f.value ? (e.flags | kValueIsBlob) : (e.flags & ~kValueIsBlob);
          break;
        case 8: {
          e.flags |= kInlineBlob;
          uint64_t type = 0;
          Span raw;
          Error berr = forEachField(view(f.span), f.span.off, [&](const Field& b) -> Error {
            if (b.num == 1 && b.wire == 0 && b.loose) return malformed("varint");
            if (b.num == 1 && b.wire == 0) type = b.value;
            if (b.num == 3 && b.wire == 2) raw = b.span;
            return nullptr;
          });
          if (berr) return berr;
          if (type == 0) {
            e.flags |= kRawBlob;
            e.raw = raw;
          } else {
            e.flags &= ~kRawBlob;
            e.raw = Span{};
          }
          break;
        }
      }
      return nullptr;
    });
    if (err) return err;
    out.entries_.push_back(e);
    return nullptr;
  };
  err = forEachField(buf, 0, [&](const Field& f) -> Error {
    if (f.num < 1 || f.num > 7) return nullptr;
    static constexpr uint32_t kWire[8] = {0, 0, 2, 2, 0, 0, 2, 2};
    if (f.wire != kWire[f.num]) {
      return malformed(fmt::format("wire type {} for page field {}", f.wire, f.num));
    }
    if (f.loose) return malformed("varint");
    switch (f.num) {
      case 1:
        out.level_ = static_cast<uint32_t>(f.value);
        break;
      case 2:
        out.lower_ = f.span;
        break;
      case 3:
        out.upper_ = f.span;
        break;
      case 4:
        out.starts_at_anchor_ = f.value != 0;
        break;
      case 5:
        out.size_ = f.value;
        break;
      case 6:
        out.page_hash_ = f.span;
        break;
      case 7:
        return decodeEntry(f.span);
    }
    return nullptr;
  });
  if (err) return err;
  buf_ = std::move(out.buf_);
  has_buf_ = true;
  entries_ = std::move(out.entries_);
  level_ = out.level_;
  starts_at_anchor_ = out.starts_at_anchor_;
  size_ = out.size_;
  lower_ = out.lower_;
  upper_ = out.upper_;
  page_hash_ = out.page_hash_;
  std::lock_guard lock(refs_mu_);
  refs_.clear();
  return nullptr;
}

Error FlatPage::ValidateDecodedBlock() const {
  if (entries_.empty() || page_hash_.n != kHashSize) {
    return errors::Wrapf(ErrPageMetadata, "level {} entries {} page_hash_len {}", level_,
                         entries_.size(), page_hash_.n);
  }
  std::optional<std::string_view> first_key, prev;
  uint64_t sum = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const FlatEntry& e = entries_[i];
    bool anchor = e.flags & kAnchor;
    if (e.hash.n != kHashSize) {
      return errors::Wrapf(ErrEntryMetadata, "entry {} hash_len {}", i, e.hash.n);
    }
    std::string_view key = View(e.key);
    if (!anchor) {
      if (key.empty()) return errors::Wrapf(ErrEntryMetadata, "entry {} empty key", i);
      if (prev && !(*prev < key)) return errors::Wrapf(ErrUnsorted, "entry {}", i);
      if (!first_key) first_key = key;
      prev = key;
    } else if (i != 0 || !key.empty()) {
      return errors::Wrapf(ErrEntryMetadata, "entry {} invalid anchor", i);
    }
    bool has_value = !e.value.empty() || (e.flags & (kValueIsBlob | kInlineBlob));
    if (level_ >= 1) {
      if (has_value) return errors::Wrapf(ErrEntryMetadata, "entry {} internal value", i);
      if (!e.child.empty()) {
        bk::BlockRef ref = *RefOf(e.child);
        if (Error err = bk::Validate(&ref, false)) return errors::Wrap(err, "child_ref");
      }
    } else {
      if (!e.child.empty()) return errors::Wrapf(ErrEntryMetadata, "entry {} leaf child ref", i);
      if (anchor && has_value) return errors::Wrapf(ErrEntryMetadata, "entry {} anchor value", i);
    }
    if ((e.flags & kInlineBlob) && (!(e.flags & kValueIsBlob) || !e.value.empty())) {
      return errors::Wrapf(ErrEntryMetadata, "entry {} ambiguous inline value", i);
    }
    sum += e.size;
  }
  bool a0 = entries_[0].flags & kAnchor;
  if (starts_at_anchor_ != a0) return errors::Wrap(ErrPageMetadata, "starts_at_anchor mismatch");
  std::string_view fk = first_key.value_or(std::string_view());
  std::string_view lower = View(lower_), upper = View(upper_);
  if (starts_at_anchor_) {
    if (!lower.empty() && lower != fk)
      return errors::Wrap(ErrPageMetadata, "anchor page lower bound");
  } else if (lower != fk) {
    return errors::Wrap(ErrPageMetadata, "lower bound mismatch");
  }
  if (!upper.empty() && first_key && !(fk < upper)) {
    return errors::Wrap(ErrPageMetadata, "upper bound before first key");
  }
  if (size_ != sum) return errors::Wrapf(ErrPageMetadata, "size {} != {}", size_, sum);
  return nullptr;
}

bool FlatPage::ContainsKey(std::string_view key) const {
  if (!starts_at_anchor_ && key < View(lower_)) return false;
  if (upper_.n != 0 && !(key < View(upper_))) return false;
  return true;
}

int64_t FlatPage::SearchEntry(std::string_view key) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const FlatEntry& e = entries_[mid];
    bool below_or_equal = (e.flags & kAnchor) || View(e.key) <= key;
    if (below_or_equal) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<int64_t>(lo) - 1;
}

std::optional<bk::BlockRef> FlatPage::RefOf(const Ref& r) const {
  if (r.empty()) return std::nullopt;
  bk::BlockRef ref;
  ref.hash = net::hash::Hash();
  ref.hash->hash_type = static_cast<net::hash::HashType>(r.hash_type);
  ref.hash->hash = std::string(View(r.digest));
  return ref;
}

Error FlatPage::ApplyBlockRef(uint32_t, const bk::BlockRef*) {
  return errors::New("okra page: flat page is read-only");
}

bk::Ctor FlatPage::GetBlockRefCtor(uint32_t id) {
  if (id >= kChildRefBase && id < kValueRefBase) {
    return [] { return std::make_shared<FlatPage>(); };
  }
  return nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> FlatPage::GetBlockRefs() const {
  std::lock_guard lock(refs_mu_);
  if (refs_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (auto r = RefOf(entries_[i].child)) refs_.emplace(EntryChildRefID(i), std::move(*r));
      if (auto r = RefOf(entries_[i].value)) refs_.emplace(EntryValueRefID(i), std::move(*r));
    }
  }
  std::map<uint32_t, const bk::BlockRef*> out;
  for (const auto& [id, r] : refs_) out.emplace(id, &r);
  return out;
}

int64_t FlatPage::DecodedHeapSize() const {
  auto up16 = [](size_t x) { return static_cast<int64_t>((x + 15) / 16 * 16); };
  return 112 + up16(buf_.capacity()) + up16(64 * entries_.capacity());
}

}  // namespace db::kvtx::block::okra
