#pragma once
// Named objects and waits of the double: events and mutexes by name, with the
// labels and owners a test gives them; waits answered as handles are signalled.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake/core.h"
#include "fake/files.h"
#include "fake/processes.h"

namespace velmo::testing {

struct Timer {
  std::int64_t dueMs = 0, periodMs = 0;
};

class FakeObjects : public virtual FakeCore,
                    public virtual FakeFiles,
                    public virtual FakeProcesses {
 public:
  std::map<std::string, Handle> events;  // name -> handle
  std::map<Handle, bool> eventSet;
  std::vector<Handle> setEvents;       // SetEvent calls
  bool mutexTaken = false;             // a primary launcher holds the "running" mutex
  std::set<std::string> otherMutexes;  // other names that another process of this user holds
  std::vector<std::string> mutexNames;
  std::vector<Handle> mutexHandles;     // what createMutex handed out, in turn
  std::vector<std::string> mutexOpens;  // openMutex calls
  std::set<std::string> foreignNames;   // objects another account made first
  // The labels of objects that exist, by name (else: read, at the launcher's level).
  std::map<std::string, IntegrityLabel> labels;
  std::optional<std::uint32_t> ownLevel = kIntegrityMedium;  // integrityLevel's answer
  std::vector<Handle> closed;
  std::map<Handle, Timer> timers;  // createTimer calls not closed
  bool timersFail = false;
  int timerSets = 0;  // setTimer calls that took
  struct Listening {
    std::vector<Handle> handles;
    std::function<void(int)> then;
  };
  std::vector<Listening> listening;           // whenSignalled calls not yet answered
  std::vector<std::vector<Handle>> waitedOn;  // every whenSignalled call's handles
  std::set<Handle> failingWaits;              // a wait that lists one of these fails

  // Signals a timer as its due time would.
  void fireTimer(Handle h) { setEvent(h); }
  // An object handed out: an existing one with its label.
  NamedObject object(Handle h, bool existed, const std::string& name) {
    NamedObject o;
    o.handle = h;
    o.alreadyExists = existed;
    if (!existed) return o;
    auto it = labels.find(name);
    o.label = it != labels.end() ? it->second : IntegrityLabel{true, ownLevel};
    return o;
  }
  static NamedObject foreignObject() {
    NamedObject o;
    o.alreadyExists = o.foreign = true;
    return o;
  }
  NamedObject createEvent(const std::string& name) override {
    std::lock_guard l(mu);
    if (foreignNames.count(name)) return foreignObject();
    auto& h = events[name];
    const bool existed = h != 0;
    if (h == 0) h = newHandle();
    return object(h, existed, name);
  }
  void setEvent(Handle event) override {
    std::lock_guard l(mu);
    setEvents.push_back(event);
    eventSet[event] = true;
    dispatch();
    cv.notify_all();
  }
  NamedObject createMutex(const std::string& name) override {
    std::lock_guard l(mu);
    mutexNames.push_back(name);
    if (foreignNames.count(name)) return foreignObject();
    mutexHandles.push_back(newHandle());
    return object(mutexHandles.back(), mutexHeld(name), name);
  }
  NamedObject openMutex(const std::string& name) override {
    std::lock_guard l(mu);
    mutexOpens.push_back(name);
    if (foreignNames.count(name)) return foreignObject();
    if (!mutexHeld(name)) return {};
    return object(newHandle(), true, name);
  }
  std::optional<std::uint32_t> integrityLevel() override {
    std::lock_guard l(mu);
    return ownLevel;
  }
  // Whether another process holds a mutex of that name: "running" follows mutexTaken.
  bool mutexHeld(const std::string& name) {
    const bool running = name.find("-running-") != std::string::npos;
    return (running && mutexTaken) || otherMutexes.count(name) > 0;
  }
  bool takeSignal(Handle event) override {
    std::lock_guard l(mu);
    if (!eventSet[event]) return false;
    eventSet[event] = false;
    return true;
  }
  void closeHandle(Handle handle) override {
    std::lock_guard l(mu);
    if (handle != 0) closed.push_back(handle);
    if (auto held = heldFiles.find(handle); held != heldFiles.end()) {
      heldOpen.erase(held->second);
      heldFiles.erase(held);
    }
    timers.erase(handle);
  }
  void whenSignalled(std::vector<Handle> handles, std::function<void(int)> then) override {
    std::lock_guard l(mu);
    waitedOn.push_back(handles);
    listening.push_back({std::move(handles), std::move(then)});
    dispatch();
  }
  Handle createTimer(std::int64_t dueMs, std::int64_t periodMs) override {
    std::lock_guard l(mu);
    if (timersFail) return 0;
    Handle h = newHandle();
    timers[h] = {dueMs, periodMs};
    return h;
  }
  bool setTimer(Handle timer, std::int64_t dueMs) override {
    std::lock_guard l(mu);
    auto it = timers.find(timer);
    if (timersFail || it == timers.end()) return false;
    it->second = {dueMs, 0};
    ++timerSets;
    return true;
  }

 protected:
  // Answers every listener with a signalled handle, as the system would: the
  // lowest such index, taking an event's signal. Processes stay signalled.
  void dispatch() override {
    std::lock_guard l(mu);
    for (auto it = listening.begin(); it != listening.end();) {
      int index = -1;
      bool answer = it->handles.empty();
      for (std::size_t i = 0; i < it->handles.size() && !answer; ++i) {
        Handle h = it->handles[i];
        if (h == 0 || failingWaits.count(h)) {
          answer = true;  // the wait fails
        } else if (exits.count(h) || eventSet[h]) {
          eventSet[h] = false;
          index = int(i);
          answer = true;
        }
      }
      if (!answer) {
        ++it;
        continue;
      }
      startTask([then = std::move(it->then), index] { then(index); });
      it = listening.erase(it);
    }
  }
};

}  // namespace velmo::testing
