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
// Gives the index of an import by module and name, or -1 to refuse the module.
using Resolver = std::function<int(const std::string& module, const std::string& name)>;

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

std::unique_ptr<Instance> Instantiate(const Module& module, const Resolver& resolve, HostFunc host,
                                      std::string* err);

}  // namespace quickjs::wasm::wabt_shim
