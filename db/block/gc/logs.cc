// The young log, the young-ready marker, the block-pass record and the adopt log.
#include "db/block/gc/children.h"
#include "db/block/gc/refgraph.h"

namespace db::block::gc {

namespace errors = base::errors;

namespace {

const std::string kHeadKey(1, kKindYoungHead);
const std::string kReadyKey(1, kKindYoungReady);
const std::string kPassKey(1, kKindPass);

Error MalformedYoung() { return errors::New("malformed young log record"); }

std::string IndexKey(char kind, uint64_t i) {
  std::string k(1, kind);
  AppendBE64(k, i);
  return k;
}

std::string EncodeHead(uint64_t first, uint64_t end) {
  std::string v;
  AppendBE64(v, first);
  AppendBE64(v, end);
  return v;
}

}  // namespace

std::string YoungRecord::Encode() const {
  std::string v;
  v.reserve(10 + 33 * (created.size() + changed.size()));
  AppendUvarint(v, created.size());
  for (const auto& b : created) v.append(std::string_view(b).substr(kBlockPrefix.size()));
  for (const auto& b : changed) v.append(std::string_view(b).substr(kBlockPrefix.size()));
  return v;
}

Result<YoungRecord> DecodeYoungRecord(std::string_view value) {
  uint64_t count = 0;
  size_t n = ReadUvarint(value, &count);
  if (n == 0) return errors::Fail(MalformedYoung());
  auto nodes = DecodeChildren(value.substr(n));
  if (!nodes) return errors::Fail(nodes.error());
  if (count > nodes->size()) return errors::Fail(MalformedYoung());
  YoungRecord r;
  r.created.assign(std::make_move_iterator(nodes->begin()),
                   std::make_move_iterator(nodes->begin() + static_cast<ptrdiff_t>(count)));
  r.changed.assign(std::make_move_iterator(nodes->begin() + static_cast<ptrdiff_t>(count)),
                   std::make_move_iterator(nodes->end()));
  return r;
}

std::string AdoptRange::Encode() const { return EncodeHead(start, end); }

Result<std::pair<uint64_t, uint64_t>> RefGraph::ReadYoungTx(const Context& ctx, kvtx::TxOps& tx) {
  auto v = tx.Get(ctx, kHeadKey);
  if (!v) return errors::Fail(v.error());
  if (!*v) return std::pair<uint64_t, uint64_t>{0, 0};
  if ((*v)->size() != 16) return errors::Fail(MalformedYoung());
  uint64_t first = ReadBE64(**v), end = ReadBE64(std::string_view(**v).substr(8));
  if (end < first) return errors::Fail(MalformedYoung());
  return std::pair{first, end};
}

Result<std::optional<YoungRecord>> RefGraph::ReadYoungRecordTx(const Context& ctx, kvtx::TxOps& tx,
                                                               uint64_t index) {
  auto v = tx.Get(ctx, IndexKey(kKindYoung, index));
  if (!v) return errors::Fail(v.error());
  if (!*v) return std::optional<YoungRecord>();
  auto r = DecodeYoungRecord(**v);
  if (!r) return errors::Fail(r.error());
  return std::optional<YoungRecord>(std::move(*r));
}

Error RefGraph::LogYoungTx(const Context& ctx, kvtx::Tx& tx, std::vector<std::string> created,
                           std::vector<std::string> changed) {
  if (created.empty() && changed.empty()) return nullptr;
  std::string value = YoungRecord{std::move(created), std::move(changed)}.Encode();
  return kvtx::AtCommit(ctx, tx,
                        [this, value = std::move(value)](const Context& c, kvtx::Tx& t) -> Error {
                          auto head = ReadYoungTx(c, t);
                          if (!head) return head.error();
                          auto [first, end] = *head;
                          if (Error e = t.Set(c, IndexKey(kKindYoung, end), value)) return e;
                          return t.Set(c, kHeadKey, EncodeHead(first, end + 1));
                        });
}

Result<bool> RefGraph::YoungReady(const Context& ctx) {
  return TxValue<bool>(ctx, false,
                       [&](const Context& c, kvtx::Tx& tx) { return tx.Exists(c, kReadyKey); });
}

Error RefGraph::WithdrawYoungReady(const Context& ctx) {
  return Transaction(ctx, true,
                     [&](const Context& c, kvtx::Tx& tx) { return tx.Delete(c, kReadyKey); });
}

Result<bool> RefGraph::ClaimYoungReady(const Context& ctx) {
  bool out = false;
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto ex = tx.Exists(c, kReadyKey);
    if (!ex) return ex.error();
    if (*ex) {
      out = true;
      return nullptr;
    }
    auto it = tx.Iterate(c, std::string(1, kKindChildren), false, false);
    bool any = it->Next();
    Error ierr = it->Err();
    it->Close();
    if (ierr) return ierr;
    if (any) {
      out = false;
      return nullptr;
    }
    out = true;
    return tx.Set(c, kReadyKey, "");
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<uint64_t> RefGraph::YoungPosition(const Context& ctx) {
  uint64_t out = 0;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto h = ReadYoungTx(c, tx);
    if (!h) return h.error();
    out = h->second;
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<PassRecord> RefGraph::ReadPassTx(const Context& ctx, kvtx::TxOps& tx) {
  auto v = tx.Get(ctx, kPassKey);
  if (!v) return errors::Fail(v.error());
  PassRecord p;
  if (!*v) return p;
  p.found = true;
  if ((*v)->size() == 16) {
    uint64_t s = ReadBE64(**v), e = ReadBE64(std::string_view(**v).substr(8));
    if (e >= s) {
      p.range = {s, e};
      return p;
    }
  }
  p.legacy = true;
  return p;
}

Result<uint64_t> RefGraph::DeleteAdoptLogTx(const Context& ctx, kvtx::TxOps& tx,
                                            const PassRecord& pass) {
  if (!pass.found) return uint64_t{0};
  if (pass.legacy) {
    std::vector<std::string> keys;
    Error err = tx.ScanPrefixKeys(ctx, std::string(1, kKindAdopt), [&](std::string_view k) {
      keys.emplace_back(k);
      return Error();
    });
    if (err) return errors::Fail(err);
    uint64_t next = 0;
    for (const auto& k : keys) {
      if (Error e = tx.Delete(ctx, k)) return errors::Fail(e);
      if (k.size() >= 9) next = std::max(next, ReadBE64(std::string_view(k).substr(1)) + 1);
    }
    return next;
  }
  for (uint64_t i = pass.range.start; i < pass.range.end; ++i) {
    if (Error e = tx.Delete(ctx, IndexKey(kKindAdopt, i))) return errors::Fail(e);
  }
  return pass.range.end;
}

Error RefGraph::BeginBlockPass(const Context& ctx) {
  return Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto p = ReadPassTx(c, tx);
    if (!p) return p.error();
    auto next = DeleteAdoptLogTx(c, tx, *p);
    if (!next) return next.error();
    return tx.Set(c, kPassKey, AdoptRange{*next, *next}.Encode());
  });
}

Error RefGraph::EndBlockPass(const Context& ctx) {
  return Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto p = ReadPassTx(c, tx);
    if (!p) return p.error();
    if (!p->found) return nullptr;
    auto next = DeleteAdoptLogTx(c, tx, *p);
    if (!next) return next.error();
    return tx.Delete(c, kPassKey);
  });
}

Result<AdoptRange> RefGraph::LegacyRangeTx(const Context& ctx, kvtx::TxOps& tx) {
  AdoptRange r;
  std::string prefix(1, kKindAdopt);
  for (bool reverse : {false, true}) {
    auto it = tx.Iterate(ctx, prefix, false, reverse);
    if (it->Next() && it->Key().size() >= 9) {
      uint64_t seq = ReadBE64(it->Key().substr(1));
      if (reverse) {
        r.end = seq + 1;
      } else {
        r.start = seq;
      }
    }
    Error err = it->Err();
    it->Close();
    if (err) return errors::Fail(err);
  }
  return r;
}

Error RefGraph::LogAdoptedTx(const Context& ctx, kvtx::Tx& tx, std::vector<std::string> blocks) {
  if (blocks.empty()) return nullptr;
  SortUnique(blocks);
  std::string value = EncodeChildren(blocks);
  return kvtx::AtCommit(ctx, tx,
                        [this, value = std::move(value)](const Context& c, kvtx::Tx& t) -> Error {
                          auto p = ReadPassTx(c, t);
                          if (!p) return p.error();
                          if (!p->found) return nullptr;
                          AdoptRange r = p->range;
                          if (p->legacy) {
                            auto lr = LegacyRangeTx(c, t);
                            if (!lr) return lr.error();
                            r = *lr;
                          }
                          if (Error e = t.Set(c, IndexKey(kKindAdopt, r.end), value)) return e;
                          return t.Set(c, kPassKey, AdoptRange{r.start, r.end + 1}.Encode());
                        });
}

Result<std::vector<std::string>> RefGraph::ReadAdoptLogTx(const Context& ctx, kvtx::TxOps& tx,
                                                          uint64_t from, uint64_t to, bool legacy) {
  std::vector<std::string> out;
  if (legacy) {
    Error err = tx.ScanPrefix(ctx, std::string(1, kKindAdopt),
                              [&](std::string_view, std::string_view v) -> Error {
                                auto names = DecodeChildren(v);
                                if (!names) return names.error();
                                for (auto& n : *names) out.push_back(std::move(n));
                                return nullptr;
                              });
    if (err) return errors::Fail(err);
    return out;
  }
  for (uint64_t i = from; i < to; ++i) {
    auto v = tx.Get(ctx, IndexKey(kKindAdopt, i));
    if (!v) return errors::Fail(v.error());
    if (!*v) continue;
    auto names = DecodeChildren(**v);
    if (!names) return errors::Fail(names.error());
    for (auto& n : *names) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace db::block::gc
