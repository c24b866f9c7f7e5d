// The harness's resource client and service clients as a JavaScript plugin uses them against
// the host's real resource server, and guests that misbehave on their link.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kiln/plugin/host/brisel-quickjs/host_testing.h"
#include "kiln/resource/state/state.h"
#include "rpc/rpcstream/rpcstream.h"

namespace kiln::plugin::host::brisel_quickjs {
namespace {

using base::context::Background;
using fixture::BriselHostTest;
namespace kr = ::kiln::resource;
namespace vt = rpc::vrpc::test;

// One state document in memory.
class MemoryAtom final : public kr::state::StateAtomStore {
 public:
  Result<kr::state::AtomState> Get(const Context&) override {
    std::lock_guard l(mu_);
    return kr::state::AtomState{doc_, seqno_};
  }
  const std::string& GetStoreID() const override { return id_; }
  Result<uint64_t> Set(const Context&, const std::string& doc) override {
    std::lock_guard l(mu_);
    doc_ = doc;
    ++seqno_;
    changed_.Close();
    changed_ = base::wait::WaitCh::Make();
    return seqno_;
  }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t want) override {
    for (;;) {
      base::wait::WaitCh ch;
      {
        std::lock_guard l(mu_);
        if (seqno_ >= want) return seqno_;
        ch = changed_;
      }
      if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
        return base::errors::Fail(ctx.Err());
      }
    }
  }

 private:
  std::mutex mu_;
  std::string id_ = "ui";
  std::string doc_ = "{}";
  uint64_t seqno_ = 0;
  base::wait::WaitCh changed_ = base::wait::WaitCh::Make();
};

// The resource service with a way to drop the current control stream, as a lost link would.
class DroppableResources final : public ::resource::VRPCResourceServiceServer {
 public:
  std::shared_ptr<kr::server::ResourceServer> real;
  Error ResourceClient(
      const std::shared_ptr<::resource::VRPCResourceService_ResourceClientStream>& strm) override {
    bool fake;
    {
      std::lock_guard l(mu_);
      current_ = strm;
      fake = ++sessions_ == 1 && misorder_first;
    }
    return fake ? MisorderedSession(*strm) : real->ResourceClient(strm);
  }
  // The first session answers init and then acknowledges a control id that was never sent.
  bool misorder_first = false;
  Error ResourceRpc(
      const std::shared_ptr<::resource::VRPCResourceService_ResourceRpcStream>& strm) override {
    return real->ResourceRpc(strm);
  }
  Error ResourceAttach(
      const std::shared_ptr<::resource::VRPCResourceService_ResourceAttachStream>& strm) override {
    return real->ResourceAttach(strm);
  }
  void Drop() {
    std::shared_ptr<::resource::VRPCResourceService_ResourceClientStream> s;
    {
      std::lock_guard l(mu_);
      s = current_.lock();
    }
    if (s) s->Close();
  }
  static Error MisorderedSession(::resource::VRPCResourceService_ResourceClientStream& strm) {
    if (auto first = strm.Recv(); !first) return first.error();
    ::resource::ResourceClientResponse init;
    auto& i = init.body.emplace<::resource::ResourceClientResponse_Init>().init.emplace();
    i.client_handle_id = 77;
    i.root_resource_id = 1;
    if (Error err = strm.Send(init)) return err;
    if (auto adopt = strm.Recv(); !adopt) return adopt.error();
    ::resource::ResourceClientResponse ack;
    ack.body.emplace<::resource::ResourceClientResponse_ControlAck>().control_ack.emplace().control_id = 5;
    if (Error err = strm.Send(ack)) return err;
    for (;;) {
      if (auto more = strm.Recv(); !more) return nullptr;
    }
  }
  int Sessions() {
    std::lock_guard l(mu_);
    return sessions_;
  }

 private:
  std::mutex mu_;
  // Weak: the stream's call holds the mux that holds this service.
  std::weak_ptr<::resource::VRPCResourceService_ResourceClientStream> current_;
  int sessions_ = 0;
};

// The root resource's Echoer: "atom" makes a state atom child, "call:<id>:<text>" calls a
// resource the plugin attached, "count:<n>" waits until the server tracks n resources (at most
// 10 s) and answers the count, "drop" drops the control stream; anything else echoes.
class TestRoot final : public vt::VRPCEchoerServer {
 public:
  TestRoot(std::shared_ptr<DroppableResources> res, std::shared_ptr<MemoryAtom> atom)
      : res_(std::move(res)), atom_(std::move(atom)) {}
  Result<vt::EchoMsg> Echo(const Context& ctx, const vt::EchoMsg& in) override {
    auto res = res_.lock();
    if (!res) return base::errors::Fail(base::context::Canceled());
    if (in.body == "atom") {
      auto id = kr::ConstructChildResource(ctx, [&](const Context&) {
        return Result<kr::ConstructedResource>(
            kr::ConstructedResource{kr::state::NewStateAtomResource(atom_)->GetMux(), nullptr, nullptr});
      });
      if (!id) return base::errors::Fail(id.error());
      return vt::Msg(std::to_string(*id));
    }
    if (in.body.starts_with("call:")) {
      const size_t colon = in.body.find(':', 5);
      const uint32_t id = std::stoul(in.body.substr(5, colon - 5));
      auto attached = kr::GetResourceClientContext(ctx)->GetAttachedResource(id);
      if (!attached) return base::errors::Fail(attached.error());
      return vt::NewVRPCEchoerClient(*attached)->Echo(ctx, vt::Msg(in.body.substr(colon + 1)));
    }
    if (in.body == "count") return vt::Msg(std::to_string(res->real->CountTrackedResources()));
    if (in.body.starts_with("count:")) {
      auto [wctx, cancel] = base::context::WithTimeout(ctx, std::chrono::seconds(10));
      size_t n = res->real->WaitTrackedResourceCount(wctx, std::stoul(in.body.substr(6)));
      cancel();
      return vt::Msg(std::to_string(n));
    }
    if (in.body == "drop") {
      res->Drop();
      return vt::Msg("dropped");
    }
    return in;
  }
  Error EchoServerStream(const vt::EchoMsg&,
                         const std::shared_ptr<vt::VRPCEchoer_EchoServerStreamStream>&) override {
    return nullptr;
  }
  Error EchoBidiStream(const std::shared_ptr<vt::VRPCEchoer_EchoBidiStreamStream>&) override {
    return nullptr;
  }

 private:
  // Weak: the resources reach this root through their server, which would make a cycle.
  std::weak_ptr<DroppableResources> res_;
  std::shared_ptr<MemoryAtom> atom_;
};

// "kiln.plugin.PluginHost" with PluginRpc alone: the component "other/ui" is an echo server.
class ComponentHost final : public rpc::vrpc::Handler {
 public:
  std::vector<std::string> GetMethodIDs() const override { return {"PluginRpc"}; }
  std::string GetServiceID() const override { return "kiln.plugin.PluginHost"; }
  rpc::vrpc::InvokeResult InvokeMethod(std::string_view, std::string_view method,
                                       const std::shared_ptr<rpc::vrpc::Stream>& strm) override {
    if (method != "PluginRpc") return {false, nullptr};
    auto echo = echo_;
    return {true, rpc::rpcstream::HandleRpcStream(
                      rpc::rpcstream::NewRpcStream(strm),
                      [echo](const Context&, const std::string& component) {
                        rpc::rpcstream::InvokerLookup found;
                        if (component == "other/ui") found.invoker = echo;
                        return found;
                      })};
  }

 private:
  std::shared_ptr<rpc::vrpc::Mux> echo_ = [] {
    auto mux = rpc::vrpc::NewMux();
    mux->Register(std::make_shared<vt::VRPCEchoerHandler>(std::make_shared<vt::EchoServer>(), ""));
    return mux;
  }();
};

class GuestTest : public BriselHostTest {
 protected:
  GuestTest() {
    serve_host_ = [this](Run& run) {
      auto host_root = run.host_root;
      auto root = std::make_shared<TestRoot>(resources_, atom_);
      auto root_mux = kr::server::NewResourceMux({
          [host_root](rpc::vrpc::Mux& mux) {
            return mux.Register(std::make_shared<::kiln::plugin::host::VRPCPluginHostResourceServiceHandler>(
                host_root, "kiln.plugin.host.PluginHostResourceService"));
          },
          [root](rpc::vrpc::Mux& mux) {
            return mux.Register(std::make_shared<vt::VRPCEchoerHandler>(root, ""));
          },
      });
      run.resources = kr::server::NewResourceServer(root_mux);
      resources_->real = run.resources;
      EXPECT_FALSE(run.mux->Register(
          std::make_shared<::resource::VRPCResourceServiceHandler>(resources_, "")));
      EXPECT_FALSE(run.mux->Register(std::make_shared<ComponentHost>()));
    };
  }

  // Runs the plugin `script` until the harness completed its registration or the run ended; a
  // run that neither registers nor ends within 60 s fails the test instead of hanging it.
  std::unique_ptr<Run> RunUntilRegistered(const Context& ctx, std::string_view script,
                                          const std::string& name = "plugin.mjs") {
    dist_.Put(name, script);
    auto run = Start(ctx, "", name);
    auto [wctx, cancel] = base::context::WithTimeout(Background(), std::chrono::seconds(60));
    base::wait::Select({run->registered.OnClosed(), run->done.OnClosed(), wctx.OnDone()});
    cancel();
    return run;
  }

  std::shared_ptr<DroppableResources> resources_ = std::make_shared<DroppableResources>();
  std::shared_ptr<MemoryAtom> atom_ = std::make_shared<MemoryAtom>();
};

// Handles, controls, state atoms, released-handle guards, ids the plugin was never given,
// attached resources (served, detached, aborted) and a lost control stream, in one plugin: a
// failed check ends the guest with its message.
constexpr std::string_view kResourcePlugin = R"(
const E = 'rpc.vrpc.test.Echoer';
const check = (ok, what) => { if (!ok) throw new Error('check failed: ' + what); };
const thrown = (fn) => { try { fn(); } catch (e) { return e; } return null; };
export default async function (api) {
  const { pb, resourceClient: rc, ResourceClientError, ResourceFailureError, StateAtom } = api;
  const echo = async (h, text) =>
    pb.str(pb.decode(await h.client.request(E, 'Echo', pb.encode([[1, 's', text]]))).get(1));
  const events = [];
  rc.onResourceReleased((e) => events.push(e.resourceId + ':' + e.reason));
  let lost = 0;
  const lostOnce = new Promise((r) => rc.onConnectionLost(() => { lost++; r(); }));

  const root = await rc.accessRootResource();
  check(await echo(root, 'hi') === 'hi', 'echo on the root');
  const base = Number(await echo(root, 'count'));
  const gaveUp = new AbortController();
  gaveUp.abort();
  let abortCode = '';
  try { await root.client.request(E, 'Echo', new Uint8Array(), gaveUp.signal); } catch (e) { abortCode = e.code; }
  check(abortCode === 'ERR_RPC_ABORT', 'an aborted call on a handle: ' + abortCode);

  // Two handles of one atom: one adopt; the atom stays until the last handle goes.
  const atomId = Number(await echo(root, 'atom'));
  const a = new StateAtom(root.createRef(atomId));
  const b = new StateAtom(root.createRef(atomId));
  check(await echo(root, 'count:' + (base + 1)) === String(base + 1), 'adopted once');
  const seq = await a.setState({ n: 1 });
  const got = await b.getState();
  check(got.state.n === 1 && got.seqno === seq && seq > 0, 'state read back ' + JSON.stringify(got));
  const watch = b.watchState();
  check((await watch.next()).value.state.n === 1, 'watch starts at the current state');
  const next = watch.next();
  await a.setState({ n: 2 });
  check((await next).value.state.n === 2, 'watch follows');
  await watch.return();
  a.release();
  a.release();
  check((await b.getState()).state.n === 2, 'the other handle still works');
  check(events.length === 0, 'no release while a handle is left: ' + events.join());
  b.release();
  check(events.join() === atomId + ':client-released', 'released once: ' + events.join());
  check(await echo(root, 'count:' + base) === String(base), 'released on the server');

  // A released handle refuses every use.
  const used = thrown(() => a.client.request(E, 'Echo', new Uint8Array()));
  check(used instanceof ResourceClientError && used.code === 'INVALID_RESOURCE' &&
        used.message === 'Cannot access "request" on released resource', 'released client: ' + used?.message);
  check(a.client.then === undefined, 'a released client is not a promise');
  const ref = thrown(() => a.ref.createRef(1));
  check(ref?.message === 'Cannot create ref from released resource ' + atomId, 'createRef: ' + ref?.message);
  check(!(new Error('x') instanceof ResourceClientError), 'brand needed');
  check({ [Symbol.for('kiln.resource.ResourceClientError')]: true } instanceof ResourceClientError, 'brand enough');

  // Attached resources: served to the host, detached, and one whose caller gave up.
  const lookup = (svc, m) => (svc === E && m === 'Echo'
    ? async (req) => pb.encode([[1, 's', 'attached:' + pb.str(pb.decode(req).get(1))]]) : undefined);
  let detached = 0;
  const att = await rc.attachResource('echo', lookup, undefined, () => detached++);
  check(await echo(root, `call:${att.resourceId}:x`) === 'attached:x', 'host calls the attached resource');
  check(await echo(root, 'count:' + (base + 1)) === String(base + 1), 'attached counted');
  att.cleanup();
  att.cleanup();
  check(detached === 1, 'release function ran once');
  check(await echo(root, 'count:' + base) === String(base), 'detached on the server');
  const ac = new AbortController();
  const late = rc.attachResource('late', lookup, ac.signal);
  for (let i = 0; i < 50; i++) await null;
  ac.abort();
  let aborted = null;
  try { await late; } catch (e) { aborted = e; }
  check(aborted?.code === 'ERR_RPC_ABORT', 'aborted attach: ' + aborted?.message);
  check(await echo(root, 'count:' + base) === String(base), 'an aborted attach leaves nothing');

  // A lost control stream releases every handle; the next access waits for the new connection.
  const keep = root.createRef(root.id);
  try { await echo(root, 'drop'); } catch (e) { /* the call may end with its connection */ }
  await lostOnce;
  check(root.released && keep.released && events.includes(root.id + ':connection-lost'), 'lost: ' + events.join());
  check(rc.connectionGeneration === 1 && lost === 1, 'generation ' + rc.connectionGeneration);
  const root2 = await rc.accessRootResource();
  check(await echo(root2, 'again') === 'again', 'the new root answers');
  // An id the server never gave out: the server ends the session that adopts it, and the
  // client connects again.
  const stranger = root2.createRef(987654);
  let refused = null;
  try { await echo(stranger, 'x'); } catch (e) { refused = e; }
  check(refused instanceof ResourceFailureError || refused instanceof ResourceClientError,
        'unknown id refused: ' + refused?.message);
  check(stranger.released, 'unknown id released');
  const root3 = await rc.accessRootResource();
  check(await echo(root3, 'third') === 'third' && root2.released && rc.connectionGeneration === 2, 'the third root answers');
  console.log('resource client ok');
}
)";

TEST_F(GuestTest, ResourceClientAgainstTheHostsResourceServer) {
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = RunUntilRegistered(ctx, kResourcePlugin);
  ASSERT_TRUE(run->registered.Closed()) << run->result.Message() << "\n" << run->sink->Dump();
  EXPECT_NE(run->sink->Dump().find("resource client ok"), std::string::npos) << run->sink->Dump();
  EXPECT_EQ(resources_->Sessions(), 3);  // the first, after the drop, after the unknown id
  cancel();
  Finish(*run);
}

// Random handle operations on a few atoms against a model of which ids hold handles: after each
// step the server tracks exactly the root and the held ids, and every id that lost its last
// handle was reported released once. OST_GUEST_MODEL_STEPS sets the number of steps (default
// 150); OST_GUEST_MODEL_SEED the seed.
constexpr std::string_view kModelPlugin = R"(
const E = 'rpc.vrpc.test.Echoer';
const check = (ok, what) => { if (!ok) throw new Error('check failed: ' + what); };
export default async function (api) {
  const { pb, resourceClient: rc } = api;
  const echo = async (h, text) =>
    pb.str(pb.decode(await h.client.request(E, 'Echo', pb.encode([[1, 's', text]]))).get(1));
  let seed = SEED >>> 0;
  const rand = (n) => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return (((t ^ (t >>> 14)) >>> 0) % n);
  };
  const released = new Map();
  rc.onResourceReleased((e) => released.set(e.resourceId, (released.get(e.resourceId) ?? 0) + 1));
  const root = await rc.accessRootResource();
  const base = Number(await echo(root, 'count'));
  const held = new Map();  // id -> live handles (the model)
  for (let step = 0; step < STEPS; step++) {
    const ids = [...held.keys()];
    const op = rand(3);
    if (op === 0 || ids.length === 0) {
      const id = Number(await echo(root, 'atom'));
      held.set(id, [root.createRef(id)]);
    } else if (op === 1) {
      const id = ids[rand(ids.length)];
      held.get(id).push(root.createRef(id));
    } else {
      const id = ids[rand(ids.length)];
      const hs = held.get(id);
      hs.splice(rand(hs.length), 1)[0].release();
      if (!hs.length) held.delete(id);
      check(released.get(id) === (hs.length ? undefined : 1), `step ${step}: release report of ${id}`);
    }
    if (rand(4) === 0 || step === STEPS - 1) {
      const got = Number(await echo(root, 'count'));
      check(got === base + held.size, `step ${step}: server holds ${got}, model ${base + held.size}`);
      const [someId] = held.keys();
      if (someId !== undefined) {
        const st = await new api.StateAtom(held.get(someId)[0]).getState();
        check(typeof st.seqno === 'number', 'a held atom answers');
      }
    }
  }
  console.log('model ok');
}
)";

TEST_F(GuestTest, RandomHandleOperationsMatchTheModel) {
  auto env = [](const char* name, const char* dflt) {
    const char* v = std::getenv(name);
    return std::string(v && *v ? v : dflt);
  };
  std::string script(kModelPlugin);
  for (auto [key, value] : {std::pair{std::string("STEPS"), env("OST_GUEST_MODEL_STEPS", "150")},
                            std::pair{std::string("SEED"), env("OST_GUEST_MODEL_SEED", "20261218")}}) {
    for (size_t at; (at = script.find(key)) != std::string::npos;) script.replace(at, key.size(), value);
  }
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = RunUntilRegistered(ctx, script);
  ASSERT_TRUE(run->registered.Closed()) << run->result.Message() << "\n" << run->sink->Dump();
  EXPECT_NE(run->sink->Dump().find("model ok"), std::string::npos) << run->sink->Dump();
  cancel();
  Finish(*run);
}

// A control acknowledgement out of order ends that control stream; the client connects again
// and the plugin gets a handle of the new root.
TEST_F(GuestTest, MisorderedAcknowledgementIsRetried) {
  resources_->misorder_first = true;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = RunUntilRegistered(ctx, R"(
const check = (ok, what) => { if (!ok) throw new Error('check failed: ' + what); };
export default async function (api) {
  const rc = api.resourceClient;
  const lost = new Promise((r) => rc.onConnectionLost(r));
  const first = await rc.accessRootResource();
  await lost;
  check(first.released && first.id === 1, 'the first root is lost');
  const second = await rc.accessRootResource();
  const { pb } = api;
  const r = await second.client.request('rpc.vrpc.test.Echoer', 'Echo', pb.encode([[1, 's', 'back']]));
  check(pb.str(pb.decode(r).get(1)) === 'back', 'the new root answers');
  console.log('reconnected');
}
)");
  ASSERT_TRUE(run->registered.Closed()) << run->result.Message() << "\n" << run->sink->Dump();
  const std::string log = run->sink->Dump();
  EXPECT_NE(log.find("reconnected"), std::string::npos) << log;
  EXPECT_NE(log.find("unexpected ResourceClient control acknowledgment 5 after 0"), std::string::npos)
      << log;
  EXPECT_EQ(resources_->Sessions(), 2);
  cancel();
  Finish(*run);
}

// Disposal releases every handle once with "client-disposed", ends the control stream so that
// the server lets go of everything, and refuses later use; the harness then cannot register and
// the guest exits.
TEST_F(GuestTest, DisposedClientReleasesEverythingAndRefusesUse) {
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = RunUntilRegistered(ctx, R"(
const check = (ok, what) => { if (!ok) throw new Error('check failed: ' + what); };
export default async function (api) {
  const { pb, resourceClient: rc } = api;
  const events = [];
  rc.onResourceReleased((e) => events.push(e.resourceId + ':' + e.reason));
  const root = await rc.accessRootResource();
  const r = await root.client.request('rpc.vrpc.test.Echoer', 'Echo', pb.encode([[1, 's', 'atom']]));
  const atom = root.createRef(Number(pb.str(pb.decode(r).get(1))));
  const again = root.createRef(atom.id);
  rc.dispose();
  rc.dispose();
  check(atom.released && again.released && root.released, 'handles released');
  check(events.sort().join() === [root.id + ':client-disposed', atom.id + ':client-disposed'].sort().join(), events.join());
  let err = null;
  try { await rc.accessRootResource(); } catch (e) { err = e; }
  check(err?.message === 'Client has been disposed' && err.code === 'CLIENT_DISPOSED', 'refused: ' + err?.message);
  let refErr = null;
  try { rc.createRef(1); } catch (e) { refErr = e; }
  check(refErr?.code === 'CLIENT_DISPOSED', 'createRef refused');
  console.log('disposed ok');
}
)");
  Finish(*run);
  const std::string log = run->sink->Dump();
  EXPECT_NE(log.find("disposed ok"), std::string::npos) << log;
  EXPECT_EQ(run->result.Message(), "quickjs event loop: exit status 1");
  auto [wctx, wcancel] = base::context::WithTimeout(Background(), std::chrono::seconds(10));
  EXPECT_EQ(resources_->real->WaitTrackedResourceCount(wctx, 0), 0u);
  wcancel();
  cancel();
}

// Calls of every kind both ways, service clients, component streams and the small globals.
constexpr std::string_view kServicesPlugin = R"(
const E = 'rpc.vrpc.test.Echoer';
const check = (ok, what) => { if (!ok) throw new Error('check failed: ' + what); };
export default async function (api) {
  const { pb } = api;
  const msg = (t) => pb.encode([[1, 's', t]]);
  const text = (b) => pb.str(pb.decode(b).get(1));
  const echoer = api.serviceClient(api.client, E, { Echo: 'u', EchoServerStream: 's', EchoBidiStream: 'b' });
  check(typeof api.services['echo.Echoer'].Echo === 'function' && typeof api.pluginHost.LoadPlugin === 'function', 'service clients');
  check(text(await echoer.Echo(msg('u'))) === 'u', 'unary');
  const streamed = [];
  for await (const m of echoer.EchoServerStream(msg('s'))) streamed.push(text(m));
  check(streamed.length > 0 && streamed.every((t) => t === 's'), 'server stream ' + streamed.join());
  // The host's bidirectional echo answers a client stream with its first message.
  check(text(await api.client.clientStream(E, 'EchoBidiStream', [msg('c1'), msg('c2')])) === 'c1', 'client stream');
  const bidi = await echoer.EchoBidiStream();
  await bidi.send(msg('b1'));
  check(text(await bidi.recv()) === 'b1', 'bidi first');
  await bidi.send(msg('b2'));
  check(text(await bidi.recv()) === 'b2', 'bidi second');
  await bidi.closeSend();
  check(await bidi.recv() === null, 'bidi end');
  bidi.close();
  // An aborted call ends with ERR_RPC_ABORT.
  const ac = new AbortController();
  ac.abort();
  let abortCode = '';
  try { await echoer.Echo(msg('x'), ac.signal); } catch (e) { abortCode = e.code; }
  check(abortCode === 'ERR_RPC_ABORT', 'abort ' + abortCode);
  // This host serves only PluginRpc of the plugin host's service: other methods fail, the
  // link stays.
  let hostErr = '';
  try { await api.pluginHost.GetPluginInfo(api.protos.GetPluginInfoRequest.encode({})); } catch (e) { hostErr = e.message; }
  check(hostErr !== '', 'plugin host method without server');
  // Component streams: calls to another plugin's component, carried by PluginRpc.
  const other = api.newRpcClient(api.buildPluginOpenStream('other', 'ui'));
  check(text(await other.request(E, 'Echo', msg('nested'))) === 'nested', 'component call');
  const nestedStream = [];
  for await (const m of other.serverStream(E, 'EchoServerStream', msg('ab'))) nestedStream.push(text(m));
  check(nestedStream.join() === 'ab,ab', 'component stream ' + nestedStream.join());
  let compErr = '';
  try { await api.buildPluginOpenStream('other')(); } catch (e) { compErr = e.message; }
  check(compErr.startsWith('rpcstream: '), 'unknown component: ' + compErr);
  const info = api.protos.LoadPluginRequest;
  const round = info.decode(info.encode({ pluginId: 'p', manifests: [new Uint8Array([1]), new Uint8Array([2])] }));
  check(round.pluginId === 'p' && round.manifests.length === 2 && round.manifestRoot === '', 'records');
  check(api.utils.pluginHttpPath('p', '/a', 'b') === '/p/p/ab' && api.utils.pluginHttpPath('p', 'x') === '/p/p/x' &&
        api.utils.pluginDistHttpPath('p', 'f.js') === '/b/pd/p/f.js' && api.utils.pluginAssetHttpPath('p', '/i') === '/b/pa/p/i', 'paths');

  // Streaming server calls: the host calls the plugin's served streams.
  api.handleStreamCtr.set(api.rpcServer((service, method) => {
    if (service !== E) return undefined;
    if (method === 'Echo') return async (req) => msg('plugin:' + text(req));
    if (method === 'EchoServerStream') {
      return {
        async *serverStream(req, signal) {
          if (text(req) !== 'forever') {
            for (const i of [1, 2, 3]) yield msg(text(req) + i);
            return;
          }
          signal.addEventListener('abort', () => console.log('served stream aborted'));
          for (let i = 0; !signal.aborted; i++) {
            yield msg('tick' + i);
            await new Promise((r) => setTimeout(r, 1));
          }
        },
      };
    }
    if (method === 'EchoBidiStream') return { async bidi(call) { for await (const r of call) await call.send(msg('<' + text(r) + '>')); } };
    return undefined;
  }));

  performance.mark('a');
  performance.mark('b');
  const m = performance.measure('ab', 'a', 'b');
  check(m.entryType === 'measure' && m.duration >= 0 && performance.getEntriesByType('mark').length === 2, 'performance');
  let missing = '';
  try { performance.measure('x', 'nope'); } catch (e) { missing = e.name + ':' + e.message; }
  check(missing.startsWith('SyntaxError:') && missing.includes('nope'), 'missing mark ' + missing);
  performance.clearMarks('a');
  check(performance.getEntriesByName('a').length === 0 && performance.getEntriesByName('b').length === 1, 'clear marks');
  const chunks = [];
  for await (const c of new ReadableStream({ start(ctl) { ctl.enqueue(1); ctl.enqueue(2); ctl.close(); } })) chunks.push(c);
  let n = 0;
  const pulled = new ReadableStream({ pull(ctl) { if (n < 3) ctl.enqueue(n++); else ctl.close(); } });
  const reader = pulled.getReader();
  let locked = '';
  try { pulled.getReader(); } catch (e) { locked = e.message; }
  const seen = [];
  for (;;) { const { value, done } = await reader.read(); if (done) break; seen.push(value); }
  check(chunks.join() === '1,2' && seen.join() === '0,1,2' && locked !== '', 'ReadableStream');
  console.time('t');
  console.timeEnd('t');
  console.timeEnd('never started');
  console.log('services ok');
}
)";

TEST_F(GuestTest, CallsOfEveryKindBothWays) {
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = RunUntilRegistered(ctx, kServicesPlugin);
  ASSERT_TRUE(run->registered.Closed()) << run->result.Message() << "\n" << run->sink->Dump();
  EXPECT_NE(run->sink->Dump().find("services ok"), std::string::npos) << run->sink->Dump();
  EXPECT_NE(run->sink->Dump().find("ERROR: Timer 'never started' does not exist"), std::string::npos);
  ASSERT_TRUE(run->client);
  auto echoer = vt::NewVRPCEchoerClient(run->client);
  auto unary = echoer->Echo(ctx, vt::Msg("u"));
  ASSERT_TRUE(unary) << unary.error().Message();
  EXPECT_EQ(unary->body, "plugin:u");

  auto ss = echoer->EchoServerStream(ctx, vt::Msg("s"));
  ASSERT_TRUE(ss) << ss.error().Message();
  std::string got;
  for (;;) {
    auto m = (*ss)->Recv();
    if (!m) break;
    got += m->body + ",";
  }
  EXPECT_EQ(got, "s1,s2,s3,");

  auto bidi = echoer->EchoBidiStream(ctx);
  ASSERT_TRUE(bidi) << bidi.error().Message();
  for (std::string t : {"x", "y"}) {
    EXPECT_FALSE((*bidi)->Send(vt::Msg(t)));
    auto r = (*bidi)->Recv();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "<" + t + ">");
  }
  EXPECT_FALSE((*bidi)->CloseSend());
  EXPECT_FALSE((*bidi)->Recv());

  // A served stream the host gives up on sees its signal abort.
  auto aborted = run->sink->When("served stream aborted");
  {
    auto [call_ctx, call_cancel] = base::context::WithCancel(ctx);
    auto forever = echoer->EchoServerStream(call_ctx, vt::Msg("forever"));
    ASSERT_TRUE(forever) << forever.error().Message();
    auto tick = (*forever)->Recv();
    ASSERT_TRUE(tick) << tick.error().Message();
    EXPECT_EQ(tick->body, "tick0");
    call_cancel();
    (*forever)->Close();
  }
  auto [wctx, wcancel] = base::context::WithTimeout(ctx, std::chrono::seconds(30));
  base::wait::Select({aborted.OnClosed(), wctx.OnDone()});
  wcancel();
  EXPECT_TRUE(aborted.Closed()) << run->sink->Dump();
  cancel();
  Finish(*run);
}

// A lifecycle whose done rejects after its startup resolved ends the guest.
TEST_F(GuestTest, LifecycleDoneRejectionEndsTheGuest) {
  auto run = RunUntilRegistered(Background(), R"(
export default function () {
  return {
    startup: Promise.resolve(),
    done: new Promise((_, reject) => setTimeout(() => reject(new Error('late failure')), 1)),
  };
}
)");
  Finish(*run);
  const std::string log = run->sink->Dump();
  EXPECT_EQ(run->result.Message(), "quickjs event loop: exit status 1");
  EXPECT_NE(log.find("ERROR: plugin failed after startup\nERROR: late failure"), std::string::npos)
      << log;
}

// Guests that break their link: the host refuses what they send, bounded, without crashing or
// allocating what a length claims; a refused stream leaves the link working.
TEST_F(GuestTest, MisbehavingGuestsAreRefused) {
  struct Case {
    std::string name;
    std::string script;
    bool link_survives;
  } cases[] = {
      // Bytes that are no frame at all end the link, and with it the run.
      {"garbage", R"(
export default function () {
  const fd = os.open('/dev/out', os.O_WRONLY);
  os.write(fd, new Uint8Array(64).fill(0xff).buffer, 0, 64);
  return new Promise(() => {});
})",
       false},
      // A packet length of almost 4 GiB on one stream: refused on that stream alone.
      {"huge packet", R"(
export default async function (api) {
  const ps = await api.openStream();
  const head = new Uint8Array([0xf0, 0xff, 0xff, 0xff, 1, 2, 3, 4]);
  await ps.stream.write(head);
  let end = 'none';
  try { end = (await ps.readPacket()) === null ? 'closed' : 'packet'; } catch (e) { end = e.message; }
  if (end === 'packet') throw new Error('a huge packet was answered');
  const { pb } = api;
  const r = await api.client.request('rpc.vrpc.test.Echoer', 'Echo', pb.encode([[1, 's', 'still']]));
  console.log('link works: ' + pb.str(pb.decode(r).get(1)) + ' after ' + end);
})",
       true},
      // More streams than the host accepts at once: the excess is reset; once the guest lets
      // its streams go, calls work again.
      {"stream flood", R"(
export default async function (api) {
  const streams = [];
  for (let i = 0; i < 1100; i++) streams.push(await api.openStream());
  const { pb } = api;
  let refused = 0;
  const probe = await api.client.request('rpc.vrpc.test.Echoer', 'Echo', pb.encode([[1, 's', 'p']])).catch(() => null);
  for (const s of streams) if (s.stream.reset) refused++;
  if (refused === 0 && probe !== null) throw new Error('nothing was refused');
  for (const s of streams) s.abort();
  const r = await api.client.request('rpc.vrpc.test.Echoer', 'Echo', pb.encode([[1, 's', 'still']]));
  console.log('link works: ' + pb.str(pb.decode(r).get(1)) + ' after ' + refused + ' refused');
})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::context::WithCancel(Background());
    auto run = RunUntilRegistered(ctx, c.script, "case" + std::to_string(&c - cases) + ".mjs");
    if (c.link_survives) {
      EXPECT_TRUE(run->registered.Closed()) << run->result.Message() << "\n" << run->sink->Dump();
      EXPECT_NE(run->sink->Dump().find("link works: still"), std::string::npos) << run->sink->Dump();
    } else {
      EXPECT_TRUE(run->done.Closed()) << run->sink->Dump();
      EXPECT_FALSE(run->registered.Closed());
    }
    cancel();
    Finish(*run);
    EXPECT_TRUE(run->result) << "the run ends with an error";
    if (!c.link_survives) {
      EXPECT_NE(run->result.Message(), "context canceled");
    }
  }
}

}  // namespace
}  // namespace kiln::plugin::host::brisel_quickjs
