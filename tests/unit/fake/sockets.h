#pragma once
// Sockets of the double: which addresses answer, who listens there, and what
// the relay was given.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake/core.h"

namespace velmo::testing {

class FakeSockets : public virtual FakeCore {
 public:
  std::vector<std::string> ports;  // tcpConnect calls
  std::function<bool()> portAnswers = [] { return false; };
  // When set, whether a connection to that address is answered, in place of portAnswers.
  std::function<bool(const std::string&)> answersAt;
  std::function<void()> onProbe;  // runs inside tcpConnect
  // The process listening on an address at the port, where the system names it.
  std::function<std::optional<ListenerOwner>(const std::string&)> listener =
      [](const std::string&) { return std::nullopt; };
  std::vector<std::string> listenerLookups;
  // What binding an address at a port gives ("127.0.0.1", 3002); free when unset.
  std::function<BindOutcome(const std::string&, int)> bindAnswer;
  std::vector<std::string> binds;  // "address:port" of each tryBind call
  // The status a GET gets, by "address:port path"; none when not listed.
  std::map<std::string, int> httpStatuses;
  RelayResult relayAnswer{RelayOutcome::listening, std::nullopt};
  std::vector<std::string> relays;  // "from -> to:port" of each relay call
  std::function<bool()>
      relayAdmit;  // what the last relay call was given, to ask as a connection comes
  std::optional<RelayLimits> relayLimits;

  bool tcpConnect(const std::string& address, int port, int timeoutMs) override {
    if (onProbe) onProbe();
    {
      std::lock_guard l(mu);
      ports.push_back(address + ":" + std::to_string(port) + "/" + std::to_string(timeoutMs));
    }
    return answersAt ? answersAt(address) : portAnswers();
  }
  std::optional<ListenerOwner> listenerOwner(const std::string& address, int port) override {
    std::function<std::optional<ListenerOwner>(const std::string&)> answer;
    {
      std::lock_guard l(mu);
      listenerLookups.push_back(address + ":" + std::to_string(port));
      answer = listener;
    }
    return answer(address);
  }
  std::optional<int> httpStatusAt(const std::string& address, int port, const std::string& path,
                                  int) override {
    std::lock_guard l(mu);
    auto it = httpStatuses.find(address + ":" + std::to_string(port) + " " + path);
    if (it == httpStatuses.end()) return std::nullopt;
    return it->second;
  }
  BindOutcome tryBind(const std::string& address, int port) override {
    std::function<BindOutcome(const std::string&, int)> answer;
    {
      std::lock_guard l(mu);
      binds.push_back(address + ":" + std::to_string(port));
      answer = bindAnswer;
    }
    return answer ? answer(address, port) : BindOutcome::free;
  }
  RelayResult relay(const std::string& from, const std::string& to, int port,
                    std::function<bool()> admit, const RelayLimits& limits) override {
    std::lock_guard l(mu);
    relays.push_back(from + " -> " + to + ":" + std::to_string(port));
    relayAdmit = std::move(admit);
    relayLimits = limits;
    return relayAnswer;
  }
  // A connection comes to the relay: whether it goes on to the server.
  bool relayConnection() {
    std::function<bool()> admit;
    {
      std::lock_guard l(mu);
      admit = relayAdmit;
    }
    return admit && admit();
  }
};

}  // namespace velmo::testing
