// The engine's only access to its file: positional reads and writes, three strengths of flush,
// one-byte locks, hole punching, size and truncation, and the change-signal watcher through which
// processes sharing the file wake each other after commits.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "db/q9db/format.h"
#include "platform/file/file.h"

namespace db::q9db {

using platform::file::FileID;
using platform::file::IoResult;

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Close() = 0;
  // Signals the event of every other slot that holds a valid pin.
  virtual void Notify() = 0;
  // Makes the current and every later Wait return false.
  virtual void Stop() = 0;
  // Blocks until a change signal arrives (true) or the watcher is stopped (false).
  virtual bool Wait() = 0;
};

// A watcher whose Wait only ends by Stop.
std::unique_ptr<Watcher> NewStopWatcher();

class Storage {
 public:
  virtual ~Storage() = default;
  // A read that ends early returns its count with the end-of-file error.
  virtual IoResult ReadAt(std::span<uint8_t> buf, uint64_t off) = 0;
  virtual IoResult WriteAt(Bytes data, uint64_t off) = 0;
  // Closes the file (dropping every lock of this handle).
  virtual Error Close() = 0;
  // An ordering point that also reports whether it made the earlier writes durable.
  virtual Result<bool> FlushBarrier() = 0;
  virtual Error FlushDurable() = 0;
  // An ordering point between the writes before and after it.
  virtual Error FlushOrdered() = 0;
  // Whether anybody else holds the lock at off right now.
  virtual Result<bool> Held(uint64_t off);
  virtual Result<bool> Lock(uint64_t off, bool wait) = 0;
  virtual Error Punch(uint64_t off, uint64_t len) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Error Truncate(uint64_t size) = 0;
  virtual Error Unlock(uint64_t off) = 0;
  virtual Result<std::unique_ptr<Watcher>> Watch(int slot) = 0;
  virtual FileID Id() const = 0;
  // The len bytes at off in place, for a storage that has its file mapped and knows all of them
  // to lie inside the file; nullptr otherwise, and the caller reads with ReadAt. The pointer
  // stays valid while the storage exists, and its bytes are the file's: rewriting the file there
  // changes them.
  virtual const uint8_t* View(uint64_t, uint64_t) { return nullptr; }

  // ReadAt, copied out of the mapping when the bytes lie in it (no system call).
  IoResult Read(std::span<uint8_t> buf, uint64_t off);
  // Reads exactly buf.size() bytes; a short read is an error.
  Error ReadFull(std::span<uint8_t> buf, uint64_t off);
  Error WriteFull(Bytes data, uint64_t off);
};

// The storage over an operating-system file. Closing it also runs on_close (the process file
// registry's release).
Result<std::unique_ptr<Storage>> OpenFileStorage(platform::file::File f, std::string path,
                                                 FileID id);

// The prefix of the change-signal event names of a file: "q9db-%x-%x-".
std::string EventPrefix(const FileID& id);

}  // namespace db::q9db
