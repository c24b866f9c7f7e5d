#include "kiln/plugin/host/brisel-quickjs/devfs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "quickjs/engine/aot.h"
#include "quickjs/quickjs.h"

namespace kiln::plugin::host::brisel_quickjs {
namespace {

namespace wasm = quickjs::wasm;
namespace en = quickjs::wasm::errno_;

class CollectWriter final : public base::conn::Writer {
 public:
  base::conn::IoResult Write(std::span<const uint8_t> data) override {
    std::lock_guard l(mu_);
    if (broken_) return {0, base::conn::ErrClosed()};
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), nullptr};
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  void Break() {
    std::lock_guard l(mu_);
    broken_ = true;
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool broken_ = false;
};

TEST(DevFS, OpenStatAndRefusals) {
  auto out = std::make_shared<CollectWriter>();
  auto dev = NewDevFS(out);
  wasm::OpenFlags rd{.read = true};
  wasm::OpenFlags wr{.write = true};
  wasm::OpenFlags rw{.read = true, .write = true};
  struct Case {
    std::string path;
    wasm::OpenFlags flags;
    uint32_t want;
  } cases[] = {
      {"out", rd, en::kSuccess},       {"out", wr, en::kSuccess},
      {"urandom", rd, en::kSuccess},   {"urandom", wr, en::kAcces},
      {"urandom", rw, en::kAcces},     {".", rd, en::kSuccess},
      {".", wr, en::kAcces},           {"null", rd, en::kNoent},
      {"out/x", rd, en::kNoent},
  };
  for (const Case& c : cases) {
    std::unique_ptr<wasm::File> f;
    EXPECT_EQ(dev->OpenFile(c.path, c.flags, 0, &f), c.want) << c.path;
  }
  wasm::FileStat st;
  ASSERT_EQ(dev->Stat(".", &st), en::kSuccess);
  EXPECT_EQ(st.type, wasm::filetype::kDirectory);
  EXPECT_EQ(st.perm, 0555u);
  ASSERT_EQ(dev->Lstat("out", &st), en::kSuccess);
  EXPECT_EQ(st.type, wasm::filetype::kCharacter);
  EXPECT_EQ(st.perm, 0200u);
  ASSERT_EQ(dev->Stat("urandom", &st), en::kSuccess);
  EXPECT_EQ(st.perm, 0444u);
  EXPECT_EQ(st.size + st.ino + st.dev + st.nlink + uint64_t(st.mtim_ns), 0u);
  EXPECT_EQ(dev->Stat("zero", &st), en::kNoent);
  EXPECT_EQ(dev->Mkdir("x", 0755), en::kNosys);
  EXPECT_EQ(dev->Rename("out", "x"), en::kNosys);
  EXPECT_EQ(dev->Unlink("out"), en::kNosys);
  EXPECT_EQ(dev->Rmdir("."), en::kNosys);

  // Reading out is not supported; a broken writer answers an I/O error.
  std::unique_ptr<wasm::File> f;
  ASSERT_EQ(dev->OpenFile("out", rd, 0, &f), en::kSuccess);
  uint8_t b[4];
  size_t n = 0;
  EXPECT_EQ(f->Read(b, &n), en::kNosys);
  EXPECT_EQ(f->Seek(0, 0, nullptr), en::kNosys);
  EXPECT_EQ(f->Write(std::span<const uint8_t>(b, 4), &n), en::kSuccess);
  EXPECT_EQ(n, 4u);
  out->Break();
  EXPECT_EQ(f->Write(std::span<const uint8_t>(b, 4), &n), en::kIo);
  EXPECT_EQ(n, 0u);
}

TEST(DevFS, ListingOneAtATimeAndFreshPerOpen) {
  auto dev = NewDevFS(std::make_shared<CollectWriter>());
  std::unique_ptr<wasm::File> d;
  ASSERT_EQ(dev->OpenFile(".", {.read = true}, 0, &d), en::kSuccess);
  EXPECT_TRUE(d->IsDir());
  std::vector<wasm::FsDirEntry> got;
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(d->Readdir(1, &got), en::kSuccess);
    names.push_back(got.empty() ? "" : got[0].name);
    for (auto& e : got) EXPECT_EQ(e.type, wasm::filetype::kCharacter);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"out", "urandom", ""}));
  std::unique_ptr<wasm::File> d2;
  ASSERT_EQ(dev->OpenFile(".", {.read = true}, 0, &d2), en::kSuccess);
  ASSERT_EQ(d2->Readdir(0, &got), en::kSuccess);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "out");
  EXPECT_EQ(got[1].name, "urandom");
}

// The guest's own view through WASI: listing, writes to out, 64 KiB of randomness at once, and the
// refusals as error numbers.
TEST(DevFS, GuestSeesTheDevices) {
  auto runtime = quickjs::engine::NewAotRuntime();
  auto mod = runtime->Compile(quickjs::engine::ModuleBytes());
  ASSERT_TRUE(mod);
  auto out = std::make_shared<CollectWriter>();
  auto log = std::make_shared<wasm::BufferOutput>();
  wasm::ModuleConfig config;
  config.stdout_stream = log;
  config.stderr_stream = log;
  wasm::Mount m;
  m.guest_path = "/dev";
  m.fs = NewDevFS(out);
  config.mounts.push_back(m);
  base::context::Context ctx;
  auto q = quickjs::NewQuickJSWithModule(ctx, *runtime, **mod, config);
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_FALSE((*q)->Init(ctx, {"qjs", "--std"}));
  const char* script = R"(
    const r = [];
    const [names, e1] = os.readdir('/dev');
    r.push(names.filter(n => n !== '.' && n !== '..').join(','), e1);
    const [st, e2] = os.stat('/dev/out');
    r.push((st.mode & os.S_IFMT) === os.S_IFCHR, e2);
    const fd = os.open('/dev/out', os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644);
    const msg = new Uint8Array([104, 105]);
    r.push(os.write(fd, msg.buffer, 0, 2));
    os.close(fd);
    const rnd = os.open('/dev/urandom', os.O_RDONLY);
    const buf = new Uint8Array(65536);
    r.push(os.read(rnd, buf.buffer, 0, 65536));
    os.close(rnd);
    r.push(os.open('/dev/urandom', os.O_WRONLY) < 0);
    r.push(os.open('/dev/null', os.O_RDONLY) < 0);
    r.push(os.mkdir('/dev/x') < 0);
    const ro = os.open('/dev/out', os.O_RDONLY);
    r.push(ro >= 0, os.read(ro, buf.buffer, 0, 1) < 0);
    print(JSON.stringify(r));
  )";
  base::errors::Error err = (*q)->Eval(ctx, script, false);
  ASSERT_FALSE(err) << err.Message() << log->Text();
  EXPECT_EQ(log->Text(), "[\"out,urandom\",0,true,0,2,65536,true,true,true,true,true]\n");
  EXPECT_EQ(out->Text(), "hi");
}

}  // namespace
}  // namespace kiln::plugin::host::brisel_quickjs
