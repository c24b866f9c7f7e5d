// A narrow C++17 surface over wabt's interpreter, whose headers do not compile as C++20 or later:
// interp.cc builds the runtime interface on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quickjs::wasm::wabt_shim {

struct Module;

// Compiles a module; null with the reason in *err when it is not valid.
std::shared_ptr<const Module> Compile(const uint8_t* data, size_t size, std::string* err);

// The answer of a host function: its result word, or a trap with a message.
struct HostResult {
  uint32_t value = 0;
  bool trap = false;
  std::string message;
};

// Called for an import: the index the resolver gave it and the arguments as 64-bit words.
using HostFunc = std::function<HostResult(int which, const std::vector<uint64_t>& args)>;
// Gives the index of an imported function by module, name and type (written "(i32, i64) -> (i32)"),
// or -1 to refuse the module (with the reason in *why, or none for an unknown import).
using Resolver = std::function<int(const std::string& module, const std::string& name,
                                   const std::string& type, std::string* why)>;

class Instance {
 public:
  virtual ~Instance() = default;
  virtual int Find(const std::string& name) const = 0;
  virtual size_t Params(int func) const = 0;
  // True on success; otherwise *trap holds the trap's message.
  virtual bool Call(int func, const std::vector<uint64_t>& args, std::vector<uint64_t>* results,
                    std::string* trap) = 0;
  virtual uint8_t* MemoryData() = 0;
  virtual uint64_t MemorySize() = 0;
};

// max_pages caps the module's memory: memory.grow beyond it fails in the guest, and a module
// whose memory starts larger is refused.
std::unique_ptr<Instance> Instantiate(const Module& module, const Resolver& resolve, HostFunc host,
                                      uint64_t max_pages, std::string* err);

}  // namespace quickjs::wasm::wabt_shim
