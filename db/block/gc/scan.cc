// The mark scan: marks the graph by reading its records in key order over many short read
// transactions, working on raw block encodings wherever it can.
#include <algorithm>

#include "db/block/gc/children.h"
#include "db/block/gc/refgraph.h"

namespace db::block::gc {

namespace errors = base::errors;

namespace {

using Clock = std::chrono::steady_clock;

bool LimitReached(const ScanLimits& limits, int64_t i, Clock::time_point start) {
  if (limits.records != 0 && i >= limits.records) return true;
  if (limits.time.count() != 0 && i % 64 == 0) return Clock::now() - start >= limits.time;
  return false;
}

void NoteRead(BlockMark& mark, Clock::time_point start) {
  mark.LongestRead = std::max<std::chrono::nanoseconds>(mark.LongestRead, Clock::now() - start);
}

// Splits the next raw encoding off the front of a children value.
Result<std::string_view> NextEnc(std::string_view& v) {
  size_t n = BlockEncLen(static_cast<uint8_t>(v[0]));
  if (n == 0 || n > v.size()) return errors::Fail(ErrChildNotBlock());
  std::string_view enc = v.substr(0, n);
  v.remove_prefix(n);
  return enc;
}

// Stops a record scan once the batch of unknown blocks is full; never returned.
const Error& ErrFull() {
  static const Error e = errors::New("unknown blocks to settle full");
  return e;
}

struct UnknownBlock {
  std::string enc;
  std::string namer;
};

using VisitFn = std::function<Error(std::string_view key, kvtx::Iterator& it)>;

struct Scan {
  RefGraph& g;
  const Context& ctx;
  BlockMark& mark;
  const ScanLimits& limits;
  const PauseFn& pause;
  NodeSet walked;
  int64_t live = 0;

  // Visits every record under prefix in key order, over as many read transactions as the
  // limits need; each transaction starts after the last key handled.
  Error Records(const std::string& prefix, const VisitFn& visit) {
    std::string last;
    bool any = false, more = true, first = true;
    while (more) {
      if (!first && pause) {
        if (Error e = pause()) return e;
      }
      first = false;
      more = false;
      Error err = g.Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
        auto start = Clock::now();
        auto it = tx.Iterate(c, prefix, true, false);
        if (any) {
          std::string from = last;
          from.push_back('\0');
          if (Error e = it->Seek(from)) {
            it->Close();
            NoteRead(mark, start);
            return e;
          }
        } else {
          it->Next();
        }
        int64_t i = 0;
        Error verr;
        while (it->Valid()) {
          if (i > 0 && LimitReached(limits, i, start)) {
            more = true;
            break;
          }
          std::string key(it->Key());
          if ((verr = visit(key, *it))) break;
          last = std::move(key);
          any = true;
          ++i;
          it->Next();
        }
        Error ierr = it->Err();
        it->Close();
        NoteRead(mark, start);
        return verr ? verr : ierr;
      });
      if (err) return err;
    }
    return nullptr;
  }

  void Visit(const std::string& node) {
    if (node == kUnreferenced) return;
    if (mark.Live.Add(node) && IsBlockNode(node)) ++live;
  }

  Error Seed() {
    Visit(std::string(kGCRoot));
    const std::string r(1, kKindRoot);
    if (Error e = Records(r, [&](std::string_view key, kvtx::Iterator&) {
          ++mark.Roots;
          Visit(LastNode(r, key));
          return Error();
        })) {
      return e;
    }
    std::string prev;
    return Records(std::string("f\0", 2), [&](std::string_view key, kvtx::Iterator&) -> Error {
      auto s = ReadNode(key.substr(1));
      if (!s) return s.error();
      auto o = ReadNode(s->rest);
      if (!o) return o.error();
      mark.CountOwner(s->node, o->node, prev);
      prev = s->node;
      Visit(s->node);
      Visit(o->node);
      return nullptr;
    });
  }

  // Breadth-first expansion of the tail with point reads. Gives whether it finished without
  // running past the tail limit.
  Result<bool> ExpandTail(std::string tail, int64_t tail_count) {
    int64_t running = tail_count;
    bool overflow = false, first = true;
    size_t pos = 0;
    while (pos < tail.size() && !overflow) {
      if (!first && pause) {
        if (Error e = pause()) return errors::Fail(e);
      }
      first = false;
      Error err = g.Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
        auto start = Clock::now();
        struct Note {
          BlockMark& m;
          Clock::time_point s;
          ~Note() { NoteRead(m, s); }
        } note{mark, start};
        for (int64_t i = 0; pos < tail.size(); ++i) {
          if (i > 0 && LimitReached(limits, i, start)) return nullptr;
          std::string_view rest = std::string_view(tail).substr(pos);
          auto enc = NextEnc(rest);
          if (!enc) return enc.error();
          std::string block(*enc);
          pos += block.size();
          if (walked.HasBlock(block)) continue;
          auto v = tx.Get(c, GraphKey(kKindChildren, {BlockNodeFromEnc(block)}));
          if (!v) return v.error();
          if (!*v) continue;
          walked.AddBlock(block);
          std::string_view val = **v;
          while (!val.empty()) {
            auto child = NextEnc(val);
            if (!child) return child.error();
            if (!mark.Live.AddBlock(*child)) continue;
            ++live;
            if (++running <= limits.tail) {
              tail.append(*child);
            } else {
              overflow = true;
            }
          }
          if (overflow) return nullptr;
        }
        return nullptr;
      });
      if (err) return errors::Fail(err);
    }
    return !overflow;
  }

  Error Passes() {
    for (;;) {
      ++mark.Scans;
      std::string tail;
      int64_t tail_count = 0;
      Error err = Records("c", [&](std::string_view key, kvtx::Iterator& it) -> Error {
        std::string_view enc = key.substr(1);
        if (!mark.Live.HasBlock(enc) || !walked.AddBlock(enc)) return nullptr;
        auto v = it.Value();
        if (!v) return v.error();
        std::string_view val = *v;
        while (!val.empty()) {
          auto child = NextEnc(val);
          if (!child) return child.error();
          if (!mark.Live.AddBlock(*child)) continue;
          ++live;
          if (*child < enc) {
            ++tail_count;
            if (tail_count <= limits.tail) tail.append(*child);
          }
        }
        return nullptr;
      });
      if (err) return err;
      if (tail_count == 0) return nullptr;
      if (tail_count > limits.tail) continue;
      auto finished = ExpandTail(std::move(tail), tail_count);
      if (!finished) return finished.error();
      if (*finished) return nullptr;
    }
  }

  // Collects up to 4,096 live blocks that were not walked, each with the node that names it.
  Result<std::vector<UnknownBlock>> FindUnknown(NodeSet& found) {
    std::vector<UnknownBlock> out;
    auto candidate = [&](std::string_view enc, std::string_view namer) -> Error {
      if (enc.empty() || enc[0] == 0 || !mark.Live.HasBlock(enc) || walked.HasBlock(enc) ||
          !found.AddBlock(enc)) {
        return nullptr;
      }
      out.push_back({std::string(enc), std::string(namer)});
      return out.size() >= kMaxAwaiting ? ErrFull() : Error();
    };
    auto done = [&](Error e) { return e == ErrFull() ? Error() : e; };
    Error err = Records("r", [&](std::string_view key, kvtx::Iterator&) {
      return candidate(key.substr(1), kGCRoot);
    });
    if (Error e = done(err)) return errors::Fail(e);
    if (out.size() >= kMaxAwaiting) return out;
    err = Records(std::string("f\0", 2), [&](std::string_view key, kvtx::Iterator&) -> Error {
      auto s = ReadNode(key.substr(1));
      if (!s) return s.error();
      std::string_view rest = s->rest;
      if (rest.empty()) return nullptr;
      size_t n = BlockEncLen(static_cast<uint8_t>(rest[0]));
      if (n == 0 || rest.size() < n) return nullptr;
      return candidate(rest.substr(0, n), s->node);
    });
    if (Error e = done(err)) return errors::Fail(e);
    if (out.size() >= kMaxAwaiting) return out;
    err = Records("c", [&](std::string_view key, kvtx::Iterator& it) -> Error {
      std::string_view enc = key.substr(1);
      if (!walked.HasBlock(enc)) return nullptr;
      auto v = it.Value();
      if (!v) return v.error();
      std::string_view val = *v;
      std::string parent = BlockNodeFromEnc(enc);
      while (!val.empty()) {
        auto child = NextEnc(val);
        if (!child) return child.error();
        if (Error e = candidate(*child, parent)) return e;
      }
      return nullptr;
    });
    if (Error e = done(err)) return errors::Fail(e);
    return out;
  }

  // Reads the children records of a batch of unknown blocks inside one transaction.
  Error SettleTx(const Context& c, kvtx::TxOps& tx, NodeSet& found,
                 std::vector<UnknownBlock>& batch, size_t& pos) {
    auto start = Clock::now();
    struct Note {
      BlockMark& m;
      Clock::time_point s;
      ~Note() { NoteRead(m, s); }
    } note{mark, start};
    for (int64_t taken = 0; pos < batch.size(); ++taken) {
      if (taken > 0 && LimitReached(limits, taken, start)) return nullptr;
      UnknownBlock u = batch[pos++];
      std::string name = BlockNodeFromEnc(u.enc);
      auto v = tx.Get(c, GraphKey(kKindChildren, {name}));
      if (!v) return v.error();
      if (!*v) {
        mark.Await(name, u.namer);
        continue;
      }
      if (!walked.AddBlock(u.enc)) continue;
      std::string_view val = **v;
      while (!val.empty()) {
        auto child = NextEnc(val);
        if (!child) return child.error();
        if (!mark.Live.AddBlock(*child)) continue;
        found.AddBlock(*child);
        batch.push_back({std::string(*child), name});
        ++live;
      }
    }
    return nullptr;
  }

  Error SettleUnknown(const AbsentFn& absent) {
    NodeSet found;
    for (;;) {
      auto batch = FindUnknown(found);
      if (!batch) return batch.error();
      size_t collected = batch->size();
      size_t pos = 0;
      bool first = true;
      while (pos < batch->size()) {
        if (!first && pause) {
          if (Error e = pause()) return e;
        }
        first = false;
        if (Error e = g.Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) {
              return SettleTx(c, tx, found, *batch, pos);
            })) {
          return e;
        }
      }
      if (!absent) return nullptr;
      auto settled = mark.SettleAbsentBatch(
          [&](const std::vector<std::string>& names) { return absent(names); });
      if (!settled) return settled.error();
      mark.Absent += *settled;
      if (collected != kMaxAwaiting || mark.awaiting.size() >= kMaxAwaiting) return nullptr;
    }
  }
};

}  // namespace

Result<std::unique_ptr<BlockMark>> RefGraph::MarkBlocksScan(const Context& ctx,
                                                            const AbsentFn& absent,
                                                            std::span<const MarkOption> options) {
  return MarkScan(ctx, kMarkBlocksScanLimits, absent, nullptr, options);
}

Result<std::unique_ptr<BlockMark>> RefGraph::MarkScan(const Context& ctx, const ScanLimits& limits,
                                                      const AbsentFn& absent, const PauseFn& pause,
                                                      std::span<const MarkOption> options) {
  auto mark = NewBlockMark(options);
  if (Error e = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) {
        return TrackCreatedTx(c, tx, *mark);
      })) {
    return errors::Fail(e);
  }
  Scan s{*this, ctx, *mark, limits, pause, mark->Live.Sibling()};
  if (Error e = s.Seed()) return errors::Fail(e);
  if (Error e = s.Passes()) return errors::Fail(e);
  if (s.live != s.walked.Len()) {
    if (Error e = s.SettleUnknown(absent)) return errors::Fail(e);
  }
  mark->Unknown = s.live - s.walked.Len() - mark->Absent;
  mark->Unreached.clear();
  Error err = s.Records("c", [&](std::string_view key, kvtx::Iterator&) {
    std::string_view enc = key.substr(1);
    if (!mark->Live.HasBlock(enc)) mark->Unreached.push_back(BlockNodeFromEnc(enc));
    return Error();
  });
  if (err) return errors::Fail(err);
  return mark;
}

}  // namespace db::block::gc
