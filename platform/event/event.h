// Named auto-reset events that another process can signal by name.
//
// An event is an abstract-namespace Unix datagram socket bound to its name: Signal sends one byte
// to the name without waiting, and Wait drains every pending byte at once, so signals that arrive
// while nobody waits collapse into one and a wake-up resets the event. Stop makes the current and
// every later Wait return false.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace platform::event {

using base::errors::Error;
using base::errors::Result;

class Event {
 public:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // Creates the event of name, not signalled. A name held by a live event elsewhere fails.
  static Result<std::unique_ptr<Event>> Create(const std::string& name);

  // Blocks until the event is signalled (true, and the event is reset) or stopped (false).
  bool Wait();
  // Ends the current and every later Wait with false.
  void Stop();

 private:
  Event(int sock, int halt) : sock_(sock), halt_(halt) {}
  int sock_;
  int halt_;
};

// Sends signals to events by name.
class Signaller {
 public:
  Signaller();
  Signaller(const Signaller&) = delete;
  Signaller& operator=(const Signaller&) = delete;
  ~Signaller();
  // Signals the event of name; an event that does not exist (yet) is skipped silently.
  void Signal(const std::string& name);

 private:
  int sock_;
};

}  // namespace platform::event
