#pragma once
// Processes and jobs of the double: started processes are recorded and end when
// a test says so; tasks are threads, counted so that a test can wait for them.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake/clock.h"
#include "fake/core.h"

namespace velmo::testing {

struct StartedProcess {
  ProcessSpec request;
  Handle handle;
  std::uint32_t pid;
};

class FakeProcesses : public virtual FakeCore, public virtual FakeClock {
 public:
  Error jobError, killOnCloseError;
  std::vector<std::pair<Handle, std::uint32_t>> assigned;
  bool jobAtCreation = false;  // the system takes a process into its job as it is created
  std::vector<std::pair<Handle, std::uint32_t>> createdInJob;
  std::vector<Handle> terminatedJobs;
  std::vector<std::pair<Handle, unsigned>> terminatedProcesses;
  std::vector<StartedProcess> started;
  std::function<Started(const ProcessSpec&)> onStart;  // optional answer of startProcess
  std::map<Handle, ExitResult> exits;                  // set when a process ended
  // waitProcessFor on a process for which this says true runs out at once (the
  // clock moves on by its time); on others it waits until the process ends.
  std::function<bool(Handle)> timesOut;
  std::vector<std::int64_t> waitLimits;  // waitProcessFor calls' time limits
  std::atomic<int> tasks{0};
  std::atomic<int> waiting{0};  // tasks blocked in a wait for a process
  std::multiset<Handle> waitedProcesses;

  // Ends a started process with an exit code; its waiter then goes on.
  void endProcess(Handle h, std::uint32_t code) {
    std::lock_guard l(mu);
    exits[h] = ExitResult{std::nullopt, code};
    dispatch();
    cv.notify_all();
  }
  HandleResult createJob() override {
    if (jobError) return {0, jobError};
    return {newHandle(), std::nullopt};
  }
  Error setKillOnClose(Handle) override { return killOnCloseError; }
  void assignToJob(Handle job, std::uint32_t pid) override {
    std::lock_guard l(mu);
    assigned.emplace_back(job, pid);
  }
  void terminateJob(Handle job) override {
    std::lock_guard l(mu);
    terminatedJobs.push_back(job);
    calls.push_back("terminate job");
    // Kill-on-close: every process put into the job ends.
    for (auto& s : started) {
      std::vector<std::pair<Handle, std::uint32_t>> members = assigned;
      members.insert(members.end(), createdInJob.begin(), createdInJob.end());
      for (auto& a : members) {
        if (a.first == job && a.second == s.pid && !exits.count(s.handle)) {
          exits[s.handle] = ExitResult{std::nullopt, 0};
        }
      }
    }
    dispatch();
    cv.notify_all();
  }
  Started startProcess(const ProcessSpec& request) override {
    if (onStart) {
      Started s = onStart(request);
      if (s.error) return s;
    }
    std::lock_guard l(mu);
    Handle h = newHandle();
    std::uint32_t pid = std::uint32_t(1000 + started.size());
    started.push_back({request, h, pid});
    calls.push_back("start " + request.program);
    const bool inJob = jobAtCreation && request.job != 0;
    if (inJob) createdInJob.emplace_back(request.job, pid);
    return {std::nullopt, h, pid, inJob};
  }
  ExitResult waitProcess(Handle process) override {
    std::unique_lock l(mu);
    Waiting w(waiting);
    waitedProcesses.insert(process);
    cv.wait(l, [&] { return exits.count(process) > 0; });
    waitedProcesses.erase(waitedProcesses.find(process));
    return exits[process];
  }
  std::optional<ExitResult> waitProcessFor(Handle process, std::int64_t timeoutMs) override {
    std::unique_lock l(mu);
    waitLimits.push_back(timeoutMs);
    if (!exits.count(process) && timesOut && timesOut(process)) {
      clock += timeoutMs;
      return std::nullopt;
    }
    Waiting w(waiting);
    waitedProcesses.insert(process);
    cv.wait(l, [&] { return exits.count(process) > 0; });
    waitedProcesses.erase(waitedProcesses.find(process));
    return exits[process];
  }
  // No task runs but those blocked for good in a wait; call with mu held.
  bool quiescent() {
    if (tasks.load() != waiting.load()) return false;
    for (Handle h : waitedProcesses) {
      if (exits.count(h)) return false;
    }
    return true;
  }
  void terminateProcess(Handle process, unsigned code) override {
    std::lock_guard l(mu);
    terminatedProcesses.emplace_back(process, code);
    calls.push_back("terminate process");
    if (!exits.count(process)) exits[process] = ExitResult{std::nullopt, code};
    dispatch();
    cv.notify_all();
  }
  void startTask(std::function<void()> task) override {
    ++tasks;
    std::thread([this, task = std::move(task)] {
      task();
      --tasks;
    }).detach();
  }

 protected:
  struct Waiting {
    std::atomic<int>& n;
    explicit Waiting(std::atomic<int>& count) : n(count) { ++n; }
    ~Waiting() { --n; }
  };
};

}  // namespace velmo::testing
