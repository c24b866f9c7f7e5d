#include "quickjs/wasm/wabt_shim.h"

#include <wabt/binary-reader.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <algorithm>
#include <utility>

namespace quickjs::wasm::wabt_shim {
namespace wi = wabt::interp;

struct Module {
  wi::ModuleDesc desc;
};

namespace {

wabt::Features AllFeatures() {
  wabt::Features f;
  f.enable_bulk_memory();
  f.enable_sign_extension();
  f.enable_sat_float_to_int();
  f.enable_mutable_globals();
  f.enable_multi_value();
  f.enable_reference_types();
  f.enable_extended_const();
  return f;
}

std::string TypeName(wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return "i32";
    case wabt::Type::I64:
      return "i64";
    case wabt::Type::F32:
      return "f32";
    case wabt::Type::F64:
      return "f64";
    default:
      return "other";
  }
}

std::string TypeList(const wi::ValueTypes& types) {
  std::string out = "(";
  for (size_t i = 0; i < types.size(); i++) {
    if (i > 0) out += ", ";
    out += TypeName(types[i]);
  }
  return out + ")";
}

class Inst : public Instance {
 public:
  explicit Inst(HostFunc host) : store_(AllFeatures()), host_(std::move(host)) {}

  bool Start(const Module& mod, const Resolver& resolve, uint64_t max_pages, std::string* err) {
    wi::ModuleDesc desc = mod.desc;
    for (wi::MemoryDesc& m : desc.memories) {
      wabt::Limits& limits = m.type.limits;
      if (limits.initial > max_pages) {
        *err = "memory of " + std::to_string(limits.initial) + " pages exceeds the limit of " +
               std::to_string(max_pages);
        return false;
      }
      limits.max = limits.has_max ? std::min(limits.max, max_pages) : max_pages;
      limits.has_max = true;
    }
    module_ = wi::Module::New(store_, std::move(desc));
    wi::RefVec imports;
    for (const wi::ImportType& imp : module_->import_types()) {
      auto* ft = wabt::dyn_cast<wi::FuncType>(imp.type.get());
      std::string why;
      int which = ft ? resolve(imp.module, imp.name,
                               TypeList(ft->params) + " -> " + TypeList(ft->results), &why)
                     : -1;
      if (which < 0) {
        *err = why.empty() ? "unknown import " + imp.module + "." + imp.name : why;
        return false;
      }
      std::vector<bool> wide;
      for (auto t : ft->params) wide.push_back(t == wabt::Type::I64);
      auto fn = wi::HostFunc::New(
          store_, *ft,
          [this, which, wide](wi::Thread&, const wi::Values& p, wi::Values& r,
                              wi::Trap::Ptr* trap) -> wabt::Result {
            std::vector<uint64_t> args(p.size());
            for (size_t i = 0; i < p.size(); i++)
              args[i] = wide[i] ? p[i].Get<uint64_t>() : uint64_t(p[i].Get<uint32_t>());
            HostResult res = host_(which, args);
            if (res.trap) {
              *trap = wi::Trap::New(store_, res.message);
              return wabt::Result::Error;
            }
            if (!r.empty()) r[0] = wi::Value::Make(res.value);
            return wabt::Result::Ok;
          });
      imports.push_back(fn.ref());
    }
    wi::Trap::Ptr trap;
    instance_ = wi::Instance::Instantiate(store_, module_.ref(), imports, &trap);
    if (!instance_) {
      *err = "instantiate: " + (trap ? trap->message() : std::string("failed"));
      return false;
    }
    const auto& types = module_->export_types();
    for (size_t i = 0; i < types.size(); i++) {
      wi::Ref ref = instance_->exports()[i];
      if (store_.Is<wi::Func>(ref)) {
        funcs_.emplace_back(types[i].name, store_.UnsafeGet<wi::Func>(ref));
      } else if (store_.Is<wi::Memory>(ref) && !memory_) {
        memory_ = store_.UnsafeGet<wi::Memory>(ref);
      }
    }
    if (!memory_ && !instance_->memories().empty())
      memory_ = store_.UnsafeGet<wi::Memory>(instance_->memories()[0]);
    std::sort(funcs_.begin(), funcs_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
  }

  int Find(const std::string& name) const override {
    auto it = std::lower_bound(funcs_.begin(), funcs_.end(), name,
                               [](const auto& e, const std::string& n) { return e.first < n; });
    if (it == funcs_.end() || it->first != name) return -1;
    return int(it - funcs_.begin());
  }

  size_t Params(int func) const override { return funcs_[func].second->type().params.size(); }

  bool Call(int func, const std::vector<uint64_t>& args, std::vector<uint64_t>* results,
            std::string* trap_msg) override {
    const wi::Func::Ptr& f = funcs_[func].second;
    const wi::FuncType& type = f->type();
    wi::Values params, out;
    for (size_t i = 0; i < args.size(); i++) {
      if (type.params[i] == wabt::Type::I64) {
        params.push_back(wi::Value::Make(uint64_t(args[i])));
      } else {
        params.push_back(wi::Value::Make(uint32_t(args[i])));
      }
    }
    wi::Trap::Ptr trap;
    if (wabt::Failed(f->Call(store_, params, out, &trap))) {
      *trap_msg = trap ? trap->message() : "call failed";
      return false;
    }
    results->clear();
    for (size_t i = 0; i < out.size(); i++) {
      results->push_back(type.results[i] == wabt::Type::I64 ? out[i].Get<uint64_t>()
                                                            : uint64_t(out[i].Get<uint32_t>()));
    }
    return true;
  }

  uint8_t* MemoryData() override { return memory_ ? memory_->UnsafeData() : nullptr; }
  uint64_t MemorySize() override { return memory_ ? memory_->ByteSize() : 0; }

 private:
  wi::Store store_;
  HostFunc host_;
  wi::Module::Ptr module_;
  wi::Instance::Ptr instance_;
  wi::Memory::Ptr memory_;
  std::vector<std::pair<std::string, wi::Func::Ptr>> funcs_;
};

}  // namespace

std::shared_ptr<const Module> Compile(const uint8_t* data, size_t size, std::string* err) {
  auto mod = std::make_shared<Module>();
  wabt::Errors errs;
  wabt::ReadBinaryOptions opts(AllFeatures(), nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", data, size, opts, &errs, &mod->desc))) {
    *err = errs.empty() ? std::string("invalid module") : errs.front().message;
    return nullptr;
  }
  return mod;
}

std::unique_ptr<Instance> Instantiate(const Module& module, const Resolver& resolve, HostFunc host,
                                      uint64_t max_pages, std::string* err) {
  auto inst = std::make_unique<Inst>(std::move(host));
  if (!inst->Start(module, resolve, max_pages, err)) return nullptr;
  return inst;
}

}  // namespace quickjs::wasm::wabt_shim
