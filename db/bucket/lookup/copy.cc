#include "db/bucket/lookup/copy.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/chan/chan.h"
#include "db/block/bufstore.h"
#include "db/block/retention.h"
#include "db/traceutil/traceutil.h"
#include "util/conc/conc.h"

namespace db::bucket::lookup {

namespace errors = base::errors;
namespace ctxns = base::context;
using block::BlockRef;

const Error ErrNoConfWrites =
    errors::New("destination bucket does not support transform config writes");

namespace {

const ctxns::Key<bool> kCopyWorkerTraceKey("db/bucket/lookup.copy-worker-trace");

bool IsContextErr(const Error& err) {
  return errors::Is(err, ctxns::Canceled()) || errors::Is(err, ctxns::DeadlineExceeded());
}

// A context error as it is, anything else wrapped with the phrase.
Error WrapUnlessContext(Error err, std::string_view phrase) {
  if (!err || IsContextErr(err)) return err;
  return errors::Wrap(std::move(err), phrase);
}

Error RefError(const Error& sentinel, const BlockRef& ref) {
  return errors::Wrap(sentinel, block::MarshalString(&ref));
}

}  // namespace

bool CopyWorkerTraceEnabled(const Context& ctx) {
  const bool* on = ctx.Value(kCopyWorkerTraceKey);
  return on && *on;
}

Context WithCopyWorkerTrace(const Context& ctx, bool on) {
  return ctxns::WithValue(ctx, kCopyWorkerTraceKey, on);
}

// --- entries ---------------------------------------------------------------------------------

Result<std::vector<proto::runtime::Owned<BlockRef>>> WalkObjectBlocksEntry::BlockRefs(
    const Context& ctx, block::StoreOps& store) const {
  if (Blk) {
    auto refs = block::ExtractBlockRefs(Blk.get());
    if (!refs) return errors::Fail(refs.error());
    return block::CloneBlockRefs(*refs);
  }
  auto got = store.GetStoredBlock(ctx, Ref);
  if (!got) return errors::Fail(got.error());
  if (!*got) return errors::Fail(RefError(block::ErrNotFound, Ref));
  if (!(*got)->RefsKnown) return errors::Fail(RefError(block::ErrRefsUnknown, Ref));
  return std::move((*got)->Refs);
}

Error WalkObjectBlocksEntry::DecodeBlock(bool always_decode, block::Transformer* xfrm) {
  if (!Found || !Ctor || Err) return nullptr;
  block::BlockPtr blk = Ctor();
  if (!blk) return nullptr;
  if (!always_decode && !dynamic_cast<block::BlockWithRefs*>(blk.get()) &&
      !dynamic_cast<block::BlockWithSubBlocks*>(blk.get())) {
    return nullptr;
  }
  if (xfrm) {
    auto dec = xfrm->DecodeBlock(Data);
    if (!dec) {
      return IsContextErr(dec.error())
                 ? dec.error()
                 : errors::Wrapf(dec.error(), "decode block: {}", block::MarshalString(&Ref));
    }
    XfrmData = std::move(*dec);
  } else {
    XfrmData = Data;
  }
  if (Error err = blk->UnmarshalVT(XfrmData)) {
    return IsContextErr(err)
               ? err
               : errors::Wrapf(err, "unmarshal block: {}", block::MarshalString(&Ref));
  }
  Blk = std::move(blk);
  return nullptr;
}

// --- the walk --------------------------------------------------------------------------------

namespace {

// Shared by every visit of one walk; never changed once built.
struct WalkState {
  Context ctx;
  block::StorePtr read;
  std::shared_ptr<block::Transformer> xfrm;
  WalkObjectBlocksCb cb;
  bool always_decode = false;
  util::conc::ConcurrentQueue queue;
  // Holds the first error; later ones are dropped.
  base::chan::Chan<Error> errs = base::chan::Chan<Error>::Make(1);

  WalkState(int max_concurrency) : queue(max_concurrency) {}
  void HandleErr(Error err) { errs.TrySend(std::move(err)); }
};

void Visit(const std::shared_ptr<WalkState>& st, WalkObjectBlocksEntry e);

util::conc::Job VisitJob(std::shared_ptr<WalkState> st, WalkObjectBlocksEntry e) {
  return [st = std::move(st), e = std::move(e)]() mutable { Visit(st, std::move(e)); };
}

// The children of a decoded block: its present sub-blocks and its references, by field id.
std::vector<WalkObjectBlocksEntry> Children(WalkObjectBlocksEntry& e) {
  std::vector<WalkObjectBlocksEntry> out;
  if (auto* sub = dynamic_cast<block::BlockWithSubBlocks*>(e.Blk.get())) {
    for (auto& [id, part] : sub->GetSubBlocks()) {
      if (!part || part->IsNil()) continue;
      WalkObjectBlocksEntry& c = out.emplace_back();
      c.RefID = id;
      c.Ref = e.Ref;
      c.Blk = part;
      c.IsSubBlock = true;
      c.Found = true;
    }
  }
  if (auto* wr = dynamic_cast<block::BlockWithRefs*>(e.Blk.get())) {
    auto refs = wr->GetBlockRefs();
    if (!refs) {
      WalkObjectBlocksEntry& c = out.emplace_back();
      c.Ref = e.Ref;
      c.Blk = e.Blk;
      c.Data = e.Data;
      c.Err = refs.error();
      c.IsSubBlock = e.IsSubBlock;
      c.Found = true;
    } else {
      for (const auto& [id, ref] : *refs) {
        if (block::GetEmpty(ref)) continue;
        WalkObjectBlocksEntry& c = out.emplace_back();
        c.RefID = id;
        c.Ref = block::CloneRef(*ref);
        c.Ctor = wr->GetBlockRefCtor(id);
      }
    }
  }
  for (auto& c : out) c.Depth = e.Depth + 1;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.RefID < b.RefID; });
  return out;
}

void Visit(const std::shared_ptr<WalkState>& st, WalkObjectBlocksEntry e) {
  if (st->ctx.IsDone()) return;
  Context ctx = st->ctx;
  traceutil::Task task;
  if (CopyWorkerTraceEnabled(ctx)) {
    auto [tctx, t] = traceutil::NewTask(ctx, "db/bucket/lookup/copy-worker-request");
    traceutil::Log(tctx, "copy-worker-phase", "request");
    ctx = std::move(tctx);
    task = std::move(t);
  }
  if (!e.Found && !e.Err && !e.IsSubBlock && !block::GetEmpty(&e.Ref)) {
    if (!st->read) {
      e.Err = block::ErrNoStore;
    } else if (auto got = st->read->GetBlock(ctx, e.Ref); !got) {
      e.Err = got.error();
    } else if (*got) {
      e.Data = std::move(**got);
      e.Found = true;
    }
  }
  if (e.Found && e.Ctor && !e.Err && !e.IsSubBlock) {
    Error err = e.DecodeBlock(st->always_decode, st->xfrm.get());
    if (err && !e.Err) e.Err = std::move(err);
  }
  bool walk = true;
  Error err = e.Err;
  if (st->cb) std::tie(walk, err) = st->cb(e);
  if (err) {
    st->HandleErr(std::move(err));
    return;
  }
  if (!walk || !e.Blk || e.Err) return;
  std::vector<WalkObjectBlocksEntry> children = Children(e);
  if (children.empty()) return;
  std::vector<util::conc::Job> jobs;
  jobs.reserve(children.size());
  for (auto& c : children) jobs.push_back(VisitJob(st, std::move(c)));
  st->queue.EnqueueJobs(jobs);
}

}  // namespace

Error WalkObjectBlocks(const Context& ctx, WalkObjectBlocksEntry* root, WalkObjectBlocksCb cb,
                       block::StorePtr bkt, std::shared_ptr<block::Transformer> xfrm,
                       int max_concurrency, bool always_decode) {
  if (!root) return nullptr;
  auto [wctx, cancel] = ctxns::WithCancel(ctx);
  // Every visit is a task of its own: an unbounded walk over a wide graph would start one
  // thread per block.
  auto st = std::make_shared<WalkState>(max_concurrency > 0 ? max_concurrency : kWalkMaxTasks);
  st->ctx = wctx;
  st->read = std::move(bkt);
  st->xfrm = std::move(xfrm);
  st->cb = std::move(cb);
  st->always_decode = always_decode;
  util::conc::ConcurrentQueue queue = st->queue;
  queue.Enqueue(VisitJob(st, std::move(*root)));
  base::chan::Chan<Error> errs = st->errs;
  st.reset();

  Error result = queue.WaitIdle(wctx, errs);
  if (!result) result = wctx.Err();
  cancel();
  // Jobs still queued see the ended context and return at once.
  queue.WaitIdle(ctxns::Background());
  if (result) return result;
  if (auto left = errs.TryRecv(); left && *left) return *left;
  return nullptr;
}

// --- the copy --------------------------------------------------------------------------------

namespace {

block::BufferedStoreSettings CopyBufferSettings() {
  block::BufferedStoreSettings s;
  s.MaxPendingEntries = 128;
  s.MaxPendingBytes = static_cast<int64_t>(kCopyMaxBufferedBlock);
  s.DrainBatchEntries = 128;
  return s;
}

struct CopyState {
  Context ctx;
  block::StorePtr read;
  BucketPtr write;
  std::shared_ptr<block::BufferedStore> buf;
  bool skip_existing = false;
  WalkObjectBlocksCb user;

  std::mutex mu;
  std::unordered_set<std::string> seen;
  // Every reference met, by key; for the retention pass.
  std::unordered_map<std::string, BlockRef> collected;

  std::atomic<int64_t> blocks_seen{0}, blocks_copied{0}, blocks_existing{0}, blocks_written{0},
      blocks_deduped{0}, subtrees_skipped{0}, source_bytes{0};

  std::pair<bool, Error> Visit(WalkObjectBlocksEntry& e);
  std::pair<bool, Error> Copy(WalkObjectBlocksEntry& e);

  ObjectCopyStats Stats() const {
    ObjectCopyStats s;
    s.BlocksSeen = blocks_seen.load();
    s.BlocksCopied = blocks_copied.load();
    s.BlocksExisting = blocks_existing.load();
    s.BlocksWritten = blocks_written.load();
    s.BlocksDeduped = blocks_deduped.load();
    s.SubtreesSkipped = subtrees_skipped.load();
    s.LogicalSourceBytes = source_bytes.load();
    return s;
  }
};

std::pair<bool, Error> CopyState::Visit(WalkObjectBlocksEntry& e) {
  bool walk;
  Error err;
  if (user) {
    std::tie(walk, err) = user(e);
  } else {
    err = e.Err;
    if (!err && !e.Found && !e.IsSubBlock && !block::GetEmpty(&e.Ref)) {
      err = RefError(block::ErrNotFound, e.Ref);
    }
    walk = !err;
  }
  // Sub-blocks and empty blocks are never written, but their children are walked.
  if (err || e.IsSubBlock || !e.Found || block::GetEmpty(&e.Ref) || e.Data.empty()) {
    return {walk, err};
  }
  return Copy(e);
}

std::pair<bool, Error> CopyState::Copy(WalkObjectBlocksEntry& e) {
  std::string key = block::MarshalKey(&e.Ref);
  {
    std::lock_guard lk(mu);
    if (!seen.insert(key).second) {
      blocks_deduped.fetch_add(1);
      return {false, nullptr};
    }
  }
  std::vector<proto::runtime::Owned<BlockRef>> refs;
  if (e.Ctor || e.Blk) {
    auto got = block::ExtractBlockRefs(e.Blk.get());
    if (!got) return {false, got.error()};
    refs = block::CloneBlockRefs(*got);
  } else {
    auto got = e.BlockRefs(ctx, *read);
    if (!got) return {false, got.error()};
    refs = std::move(*got);
  }
  {
    std::lock_guard lk(mu);
    for (const auto& r : refs) collected.try_emplace(block::MarshalKey(r.get()), *r);
  }
  blocks_seen.fetch_add(1);
  source_bytes.fetch_add(static_cast<int64_t>(e.Data.size()));

  bool existed = false;
  Error err;
  auto exists = write->GetBlockExists(ctx, e.Ref);
  if (!exists) {
    err = exists.error();
  } else {
    existed = *exists;
    std::vector<block::PutBatchEntry> one(1);
    one[0].Ref = e.Ref;
    one[0].Refs = std::move(refs);
    one[0].RefsKnown = true;
    // The walk is done with the stored bytes once the block is decoded.
    one[0].Data = std::move(e.Data);
    bool direct = one[0].Data.size() > kCopyMaxBufferedBlock;
    auto put = direct ? write->PutBlockBatch(ctx, one) : buf->PutBlockBatch(ctx, one);
    if (!put) err = put.error();
  }
  if (err) {
    if (!IsContextErr(err)) err = errors::Wrapf(err, "write ref {}", block::MarshalString(&e.Ref));
    return {false, err};
  }
  blocks_copied.fetch_add(1);
  (existed ? blocks_existing : blocks_written).fetch_add(1);
  if (skip_existing && existed) {
    subtrees_skipped.fetch_add(1);
    return {false, nullptr};
  }
  return {true, nullptr};
}

void TraceStats(const Context& ctx, const ObjectCopyStats& s) {
  if (!traceutil::IsEnabled()) return;
  const std::pair<const char*, int64_t> counters[] = {
      {"copy-block-seen-count", s.BlocksSeen},
      {"copy-block-copied-count", s.BlocksCopied},
      {"copy-block-dedupe-skip-count", s.BlocksDeduped},
      {"copy-block-existing-count", s.BlocksExisting},
      {"copy-block-written-count", s.BlocksWritten},
      {"copy-block-skip-subtree-count", s.SubtreesSkipped},
      {"copy-block-logical-source-byte-count", s.LogicalSourceBytes},
      {"copy-block-destination-durable-byte-count", s.DestinationDurableBytes},
      {"copy-block-demand-read-count", s.DemandReadCount},
      {"copy-block-demand-read-byte-count", s.DemandReadBytes},
  };
  for (const auto& [name, v] : counters) {
    traceutil::Logf(ctx, name, "%lld", static_cast<long long>(v));
  }
}

}  // namespace

Result<block::PutResult> WriteTransformConf(const Context& ctx, Bucket& bkt,
                                            block::Transformer* xfrm, const block::PutOpts* opts,
                                            const transform::Config& conf) {
  auto env = transform::MarshalTransformConf(&conf);
  if (!env) return errors::Fail(env.error());
  if (xfrm) {
    auto enc = xfrm->EncodeBlock(*env);
    if (!enc) return errors::Fail(enc.error());
    env = std::move(enc);
  }
  block::PutOpts o = opts ? opts->CloneVT() : block::PutOpts();
  o.refs_known = true;
  return bkt.PutBlock(ctx, *env, &o);
}

ObjectCopyResult CopyObjectToBucketWithStats(const Context& ctx, const Cursor& dst,
                                             const Cursor& src, block::Ctor root_ctor,
                                             int concurrency, bool skip_existing_subtrees,
                                             WalkObjectBlocksCb cb) {
  ObjectCopyResult out;
  traceutil::Log(ctx, "copy-batch-existence", "false");

  ObjectRef ref = src.GetRef();
  ref.bucket_id = dst.GetOpArgs().bucket_id;
  if (const transform::Config* c = src.GetTransformConf()) {
    ref.transform_conf = *c;
  } else {
    ref.transform_conf = nullptr;
  }
  ref.transform_conf_ref = nullptr;

  // Blocks stored without a transform must be read so in the destination too, whose cursor
  // would otherwise decode them with its own: the copy names a stored empty configuration.
  if (!HasTransformSteps(src.GetTransformConf()) && HasTransformSteps(dst.GetTransformConf())) {
    const BucketPtr& bkt = dst.GetBucket();
    if (!bkt) {
      out.err = ErrNoConfWrites;
      return out;
    }
    ConfigPtr bconf = bkt->GetBucketConfig();
    auto put = WriteTransformConf(ctx, *bkt, dst.GetTransformer().get(),
                                  bconf ? bconf->put_opts.get() : nullptr, transform::Config());
    if (!put) {
      out.err = errors::Wrap(put.error(), "write raw transform config");
      return out;
    }
    ref.transform_conf = nullptr;
    ref.transform_conf_ref = std::move(put->ref);
  }

  if (src.GetOpArgs().EqualVT(dst.GetOpArgs())) {
    out.ref = std::move(ref);
    return out;
  }

  auto wc = dst.FollowRef(ctx, &ref);
  if (!wc) {
    out.err = WrapUnlessContext(wc.error(), "construct write cursor");
    return out;
  }
  BucketPtr write = wc->GetBucket();
  if (!write) {
    out.err = errors::Wrap(block::ErrNoStore, "construct write cursor");
    return out;
  }

  auto settings = CopyBufferSettings();
  auto cs = std::make_shared<CopyState>();
  cs->ctx = WithCopyWorkerTrace(ctx, true);
  cs->read = src.GetBucket();
  cs->write = write;
  cs->buf = std::make_shared<block::BufferedStore>(write, &settings);
  cs->skip_existing = skip_existing_subtrees;
  cs->user = std::move(cb);

  std::shared_ptr<block::Transformer> xfrm = src.GetTransformer();
  if (!xfrm) xfrm = transform::NewTransformerWithSteps({});

  WalkObjectBlocksEntry root;
  if (ref.root_ref) root.Ref = *ref.root_ref;
  root.Ctor = std::move(root_ctor);
  Error err = WalkObjectBlocks(
      cs->ctx, &root, [cs](WalkObjectBlocksEntry& e) { return cs->Visit(e); }, cs->read, xfrm,
      concurrency, false);
  if (!err) {
    if (auto synced = cs->buf->Sync(cs->ctx); !synced) err = synced.error();
  }
  // Stores that retain roots hold every block put directly; once the copy is complete only the
  // root keeps that hold, the rest are held through their parents.
  if (!err && block::SupportedRetainer(write.get())) {
    auto rm = std::make_shared<block::BufferedStore>(write, &settings);
    for (const auto& [key, r] : cs->collected) {
      if (block::EqualsRef(&r, ref.root_ref.get())) continue;
      if ((err = rm->RmBlock(cs->ctx, r))) break;
    }
    if (!err) {
      if (auto synced = rm->Sync(cs->ctx); !synced) err = synced.error();
    }
  }

  out.stats = cs->Stats();
  TraceStats(cs->ctx, out.stats);
  out.err = err;
  if (!err) out.ref = std::move(ref);
  return out;
}

}  // namespace db::bucket::lookup
