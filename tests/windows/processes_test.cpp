// Child processes, the job and the port probe, with the stand-in runtime
// (tests/tools/standin.cpp) that is built beside this program.

// Winsock before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

#include "base/command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace {

using namespace velmo::wintest;

// A Wine child finds its own WINE* variables and SystemDrive added to the
// block it was given, and SystemRoot moved to the end. Those are taken out
// again, and the rest is put back in the given order; anything else (a lost,
// changed or foreign entry) still shows.
std::vector<std::string> withoutWineAdditions(const std::vector<std::string>& seen,
                                              const std::vector<std::string>& given) {
  // kept collects the child's entries in the order seen, while SystemRoot is set aside in moved,
  // because its place in the child's list says nothing about the place it was given.
  std::vector<std::string> kept, moved;
  for (const auto& entry : seen) {
    // An entry the caller handed over exactly as it stands is kept even if its name begins with
    // WINE, so a loss or a change among the given ones is not hidden.
    bool givenEntry = std::find(given.begin(), given.end(), entry) != given.end();
    if (!givenEntry && (entry.rfind("WINE", 0) == 0 || entry.rfind("SystemDrive=", 0) == 0)) {
      continue;
    }
    (entry.rfind("SystemRoot=", 0) == 0 ? moved : kept).push_back(entry);
  }
  // The position in the given list is the position to restore. With SystemRoot sixth of seven,
  // index is 5, and it goes back before the last of the six kept entries. A SystemRoot with a
  // changed value is not found, so index becomes given.size(), is cut to kept.size() and lands at
  // the end, where the comparison fails.
  for (const auto& entry : moved) {
    auto at = std::find(given.begin(), given.end(), entry);
    std::size_t index = std::size_t(at - given.begin());
    kept.insert(kept.begin() + std::ptrdiff_t(std::min(index, kept.size())), entry);
  }
  return kept;
}

// What the child wrote about itself, one field for each key that readRecord knows. A key absent
// from the file leaves its field empty, so a comparison with a real value fails.
struct Record {
  std::string cmdline, cwd, flags, stdinBytes, probe;
  std::vector<std::string> env;
};

// Shared ground for the child tests: standinStart builds a start, run carries it through to an
// exit code, and readRecord reads what the child noted down. Tests that must act on a living child
// call win.startProcess themselves and then have to close its handle.
class Process : public ::testing::Test {
 protected:
  velmo::WindowsPlatform win;
  std::string standin;

  void SetUp() override {
    std::string self = win.exePath();
    // The folder is cut just after the last backslash, so "C:\out\tests.exe" gives
    // "C:\out\standin.exe". Without a backslash, npos + 1 wraps to 0 and the bare name is left.
    standin = self.substr(0, self.find_last_of('\\') + 1) + "standin.exe";
    ASSERT_TRUE(win.statFile(standin).ok) << "build the standin target: " << standin;
  }

  // The stand-in with the launcher's environment plus the given settings.
  velmo::ProcessSpec standinStart(const std::vector<std::string>& settings) {
    velmo::ProcessSpec s;
    s.program = standin;
    s.commandLine = velmo::quoteArg(standin);
    s.environment = win.environmentBlock();
    // The settings go behind the copied environment and are not sorted in. A name the environment
    // already holds would then stand in the list twice.
    s.environment->insert(s.environment->end(), settings.begin(), settings.end());
    s.hidden = true;
    return s;
  }

  // Starts, waits and closes; the exit code, or ~0 when any of it failed.
  std::uint32_t run(const velmo::ProcessSpec& s) {
    velmo::Started started = win.startProcess(s);
    EXPECT_FALSE(started.error) << *started.error;
    // EXPECT_FALSE does not leave the function, so this return keeps a failed start from being
    // waited on.
    if (started.error) return ~0u;
    velmo::ExitResult exit = win.waitProcess(started.process);
    EXPECT_FALSE(exit.waitError) << *exit.waitError;
    // Closed before the wait's result is looked at, so the handle is released on both outcomes.
    win.closeHandle(started.process);
    return exit.waitError ? ~0u : exit.code;
  }

  Record readRecord(const std::string& path) {
    Record r;
    // Takes at most the last 1 MiB. When nothing can be read the text is empty and the record
    // comes back blank instead of ending the test here.
    std::string text = win.readFileTail(path, 1 << 20).value_or("");
    // Only lines closed by a newline count; an unfinished last line is ignored.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = text.substr(start, end - start);
      // The first '=' divides key from value, so "env=Mixed_Case=x=y" gives the key env and the
      // value "Mixed_Case=x=y". In a line without one, npos + 1 wraps to 0 and the whole line is
      // both key and value.
      std::size_t eq = line.find('=');
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "cmdline") r.cmdline = value;
      if (key == "cwd") r.cwd = value;
      if (key == "flags") r.flags = value;
      if (key == "stdin") r.stdinBytes = value;
      if (key == "probe") r.probe = value;
      // Environment entries add up in file order, which the order check relies on; for the other
      // keys a later line replaces an earlier one.
      if (key == "env") r.env.push_back(value);
    }
    return r;
  }
};

TEST_F(Process, ChildGetsTheGivenEnvironmentFolderAndLine) {
  TempFolder dir("start");
  // The literal is split because a hex escape takes in every hex digit that follows: the c of
  // "cher" would otherwise become part of \xbc.
  std::string work = dir /
                     "B\xc3\xbc"
                     "cher work";
  ASSERT_TRUE(win.makeDirs(work));
  std::string record = dir / "record.txt";
  // Sorted by name and unique, as the caller hands them over.
  std::vector<std::string> environment = {
      "A_VAR=1",
      "B=two words",
      "EMPTY=",
      "Mixed_Case=x=y",
      "STANDIN_RECORD=" + record,
      "SystemRoot=" + win.getEnv("SystemRoot").value_or("C:\\windows"),
      "UNI=B\xc3\xbc"
      "cher \xe2\x82\xac",
  };
  struct Case {
    // A hidden start adds STARTF_USESHOWWINDOW (0x1) to STARTF_USESTDHANDLES (0x100), hence 101 in
    // hex, with SW_HIDE as 0. A shown start lacks that flag, so its expected text stops before the
    // show value.
    bool hidden;
    std::string flags;  // how STARTUPINFO dwFlags and wShowWindow begin in the child
  } cases[] = {{true, "101 show=0"}, {false, "100 show="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden ? "hidden" : "shown");
    velmo::ProcessSpec s;
    s.program = standin;
    // A plain word, one with a space, a non-ASCII one and an empty one: the last three would be
    // split, garbled or lost if quoting or conversion went wrong.
    s.commandLine = velmo::buildCommandLine(standin, {"first", "two words", "\xc3\xbc", ""});
    s.workDir = work;
    s.environment = environment;
    s.hidden = c.hidden;
    EXPECT_EQ(run(s), 0u);
    Record r = readRecord(record);
    // Compared as whole lists, so order, count and the empty value of EMPTY matter too. Only under
    // Wine is the list put right first.
    EXPECT_EQ(underWine() ? withoutWineAdditions(r.env, environment) : r.env, environment);
    EXPECT_EQ(r.cmdline, s.commandLine);
    EXPECT_EQ(r.cwd, work);
    // Compares only as many characters as the case spells out.
    EXPECT_EQ(r.flags.substr(0, c.flags.size()), c.flags);
    EXPECT_EQ(r.stdinBytes, "0");  // the null device
    // This environment carries no STANDIN_PROBE_HANDLE, so the child had no handle to test.
    EXPECT_EQ(r.probe, "none");
  }
}

TEST_F(Process, OutputAndErrorsLandInTheirFiles) {
  TempFolder dir("output");
  std::string out = dir / "server.log", err = dir / "server-errors.log";
  velmo::ProcessSpec s =
      standinStart({"STANDIN_STDOUT=out one|out two", "STANDIN_STDERR=first|second"});
  s.stdOut = win.createOutputFile(out);
  s.stdErr = win.createOutputFile(err);
  // Zero stands for "no file" in a ProcessSpec, so going on with a failed open would send the
  // output to the null device.
  ASSERT_NE(s.stdOut, 0u);
  ASSERT_NE(s.stdErr, 0u);
  EXPECT_EQ(run(s), 0u);
  // The handles remain the caller's after the start. They are closed once the child has ended, and
  // before the files are read back.
  win.closeHandle(s.stdOut);
  win.closeHandle(s.stdErr);
  EXPECT_EQ(win.readFileTail(out, 1000), "out one\nout two\n");
  EXPECT_EQ(win.readFileTail(err, 1000), "first\nsecond\n");

  // Without files both streams go to the null device, and the child runs as well.
  s.stdOut = s.stdErr = 0;
  // The same spec can be started again because both fields, which held closed handles, were set to
  // 0 first.
  EXPECT_EQ(run(s), 0u);
}

TEST_F(Process, OnlyTheStandardHandlesAreInherited) {
  TempFolder dir("inherit");
  std::string record = dir / "record.txt";
  // Dummies first, so that the probe's value lies above any handle the small
  // child opens itself and cannot be valid there by coincidence.
  std::vector<velmo::OwnedHandle> dummies;
  for (int i = 0; i < 512; ++i) dummies.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  velmo::OwnedHandle probe(CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ASSERT_TRUE(probe);
  // Closes the 512 events but not the probe, which keeps the high value it was given while they
  // were open.
  dummies.clear();
  std::vector<std::string> settings = {
      "STANDIN_RECORD=" + record,
      "STANDIN_PROBE_HANDLE=" + std::to_string(velmo::opaque(probe.get()))};

  // Control: a plain inheriting start hands the probe over, so the check can fail.
  std::wstring line = velmo::widen(velmo::quoteArg(standin));
  // The same settings serve the control and the checked start, so the two differ in how the
  // process is created and not in what the child is told.
  velmo::ProcessSpec ours = standinStart(settings);
  std::wstring block;
  // Each entry ends with a NUL and one more NUL ends the block: A=1 and B=2 become A=1, NUL, B=2,
  // NUL, NUL.
  for (const auto& e : *ours.environment) block += velmo::widen(e) + L'\0';
  block += L'\0';
  // Standard input from the null device, or the child's read would wait on ours.
  velmo::OwnedFile nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = nul.get();
  PROCESS_INFORMATION pi{};
  // The command line is passed as writable memory because CreateProcessW may change it in place.
  // TRUE lets every inheritable handle through, the probe included, and CREATE_UNICODE_ENVIRONMENT
  // must be set since the block is UTF-16.
  ASSERT_TRUE(CreateProcessW(velmo::widen(standin).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                             &info, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Fatal on purpose: if even this child does not see the handle, "invalid" further down would
  // prove nothing.
  ASSERT_EQ(readRecord(record).probe, "valid");

  EXPECT_EQ(run(ours), 0u);
  EXPECT_EQ(readRecord(record).probe, "invalid");
}

TEST_F(Process, ExitCodesComeBack) {
  // The last code is above the signed 32-bit range and travels as 3221225477, so the full unsigned
  // width must survive the way there and back.
  for (std::uint32_t code : {0u, 3u, 0xC0000005u}) {
    EXPECT_EQ(run(standinStart({"STANDIN_EXIT_CODE=" + std::to_string(code)})), code);
  }
}

TEST_F(Process, AWorkingFolderLongerThanMaxPathIsRefused) {
  TempFolder dir("long");
  std::string folder = dir.path;
  while (folder.size() <= 2 * MAX_PATH) folder += "\\Velmo Books folder with a long name";
  // Each step adds 36 characters, until the length first passes 520. A folder of 50 characters
  // takes 14 steps and ends at 554. Creating it has to work, so that the refusal below comes from
  // the start alone.
  ASSERT_TRUE(win.makeDirs(folder));
  const std::string program = folder + "\\node.exe";
  ASSERT_TRUE(CopyFileW(velmo::widen(standin).c_str(), velmo::widen(program).c_str(), FALSE));
  velmo::ProcessSpec s = standinStart({});
  s.program = program;
  s.commandLine = velmo::quoteArg(program);
  s.workDir = folder;
  velmo::Started started = win.startProcess(s);
  // The text names the program, not the working folder, although the folder's length is the cause.
  EXPECT_EQ(started.error,
            "fork/exec " + program + ": " + velmo::systemMessage(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(started.process, 0u);
}

TEST_F(Process, MissingProgramNamesItsPath) {
  TempFolder dir("missing");
  velmo::ProcessSpec s = standinStart({});
  // The folder exists and only the file is absent, so the system reports a missing file rather
  // than a missing path.
  s.program = dir / "node.exe";
  s.commandLine = velmo::quoteArg(s.program);
  velmo::Started started = win.startProcess(s);
  EXPECT_EQ(started.error,
            "fork/exec " + s.program + ": " + velmo::systemMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(started.process, 0u);
}

// What a broken download leaves: the program's start, cut short.
TEST_F(Process, ATruncatedProgramNamesItsPathAndNoInsert) {
  TempFolder dir("truncated");
  const std::string program = dir / "node.exe";
  std::string head = win.readFileTail(standin, 1 << 30).value_or("");
  // Makes sure that cutting to 4096 bytes really shortens the program; resize would pad a smaller
  // one with zeros instead.
  ASSERT_GT(head.size(), 4096u);
  head.resize(4096);
  ASSERT_TRUE(win.writeNewFile(program, head).error == std::nullopt);
  velmo::ProcessSpec s = standinStart({});
  s.program = program;
  s.commandLine = velmo::quoteArg(program);
  velmo::Started started = win.startProcess(s);
  // Fatal, because the lines below dereference the error.
  ASSERT_TRUE(started.error);
  EXPECT_EQ(*started.error,
            "fork/exec " + program + ": " + velmo::systemMessage(ERROR_BAD_EXE_FORMAT, program));
  EXPECT_EQ(started.error->find('%'), std::string::npos) << *started.error;
  EXPECT_EQ(started.process, 0u);
}

TEST_F(Process, AWaitWithATimeLimitEndsWithTheProcessOrItsTime) {
  velmo::Started child = win.startProcess(standinStart({"STANDIN_EXIT_MS=forever"}));
  ASSERT_FALSE(child.error) << *child.error;
  // An empty optional means only that the time ran out. An ended process and a failed wait both
  // give a result, told apart by waitError.
  EXPECT_EQ(win.waitProcessFor(child.process, 200), std::nullopt) << "it still runs";
  win.terminateProcess(child.process, 7);
  const std::optional<velmo::ExitResult> ended = win.waitProcessFor(child.process, 60'000);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->waitError);
  EXPECT_EQ(ended->code, 7u);
  // Waiting does not use the handle up: it can be asked again until it is closed, even with a
  // limit of zero.
  EXPECT_EQ(win.waitProcessFor(child.process, 0)->code, 7u) << "an ended one answers at once";
  win.closeHandle(child.process);
  const std::optional<velmo::ExitResult> closed = win.waitProcessFor(child.process, 0);
  ASSERT_TRUE(closed) << "a bad handle is no process that still runs";
  EXPECT_TRUE(closed->waitError);
}

TEST_F(Process, JobAndTerminationEndTheChild) {
  enum class End { closeJob, terminateJob, terminateProcess };
  struct Case {
    End how;
    // The exit code to expect; without a value the code is not checked, as for a child that ends
    // because its job was closed.
    std::optional<std::uint32_t> code;
  } cases[] = {{End::closeJob, std::nullopt}, {End::terminateJob, 0u}, {End::terminateProcess, 7u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.how));
    velmo::HandleResult job = win.createJob();
    ASSERT_FALSE(job.error) << *job.error;
    // Without this limit, closing the job's handle would leave the child running and the closeJob
    // case would wait in vain.
    EXPECT_EQ(win.setKillOnClose(job.handle), std::nullopt);
    velmo::Started child = win.startProcess(standinStart({"STANDIN_EXIT_MS=forever"}));
    ASSERT_FALSE(child.error) << *child.error;
    // Assigned by process id after the start, which works here because the child runs until it is
    // ended.
    win.assignToJob(job.handle, child.pid);
    BOOL inJob = FALSE;
    EXPECT_TRUE(IsProcessInJob(velmo::native(child.process), velmo::native(job.handle), &inJob));
    EXPECT_TRUE(inJob);

    if (c.how == End::closeJob) win.closeHandle(job.handle);
    if (c.how == End::terminateJob) win.terminateJob(job.handle);
    if (c.how == End::terminateProcess) win.terminateProcess(child.process, 7);
    // Only a guard against hanging the whole run: the child that waits
    // forever must be gone long before this.
    DWORD ended = WaitForSingleObject(velmo::native(child.process), 60000);
    EXPECT_EQ(ended, DWORD(WAIT_OBJECT_0));
    // Reached only after a failed expectation; it ends the child so that the unlimited wait below
    // can return.
    if (ended != WAIT_OBJECT_0) TerminateProcess(velmo::native(child.process), 1);
    velmo::ExitResult exit = win.waitProcess(child.process);
    EXPECT_FALSE(exit.waitError);
    if (c.code) {
      EXPECT_EQ(exit.code, *c.code);
    }
    win.closeHandle(child.process);
    // In the closeJob case the handle is already closed, and a second close could hit a new object
    // that got the same value.
    if (c.how != End::closeJob) win.closeHandle(job.handle);
  }
}

TEST_F(Process, AChildJoinsTheJobAsItIsCreated) {
  velmo::HandleResult job = win.createJob();
  ASSERT_FALSE(job.error) << *job.error;
  EXPECT_EQ(win.setKillOnClose(job.handle), std::nullopt);
  velmo::ProcessSpec s = standinStart({"STANDIN_EXIT_MS=forever"});
  s.job = job.handle;
  velmo::Started child = win.startProcess(s);
  ASSERT_FALSE(child.error) << *child.error;
  BOOL inJob = FALSE;
  EXPECT_TRUE(IsProcessInJob(velmo::native(child.process), velmo::native(job.handle), &inJob));
  // Where the system refuses the attribute the caller must assign it: the two agree.
  EXPECT_EQ(bool(inJob), child.inJob);
  EXPECT_TRUE(child.inJob) << "this system takes a process into its job at creation";
  // Closing the job is the only thing that ends this child, so the wait below also shows that the
  // kill limit reaches a process that joined at creation.
  win.closeHandle(job.handle);
  EXPECT_EQ(WaitForSingleObject(velmo::native(child.process), 60000), DWORD(WAIT_OBJECT_0));
  win.closeHandle(child.process);
}

// A port that nothing listens on at the moment: bound, read, released.
int freePort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The port was left at 0, so bind let the system choose one; this call writes the chosen number
  // into address.
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  WSACleanup();
  // The port is stored in network byte order: 8080 would read as 36895 on a little-endian machine
  // without the conversion.
  return ntohs(address.sin_port);
}

TEST_F(Process, TcpConnectSeesAListener) {
  int port = freePort();
  // Refused at once: returning before the long limit shows that the refusal,
  // not the time limit, ended the attempt.
  std::int64_t before = win.steadyMs();
  EXPECT_FALSE(win.tcpConnect("127.0.0.1", port, 20000));
  EXPECT_LT(win.steadyMs() - before, 20000);
  for (const char* address : {"localhost", "256.0.0.1", "", "127.0.0.1:1"}) {
    EXPECT_FALSE(win.tcpConnect(address, port, 400)) << address;
  }

  velmo::Started child =
      win.startProcess(standinStart({"STANDIN_LISTEN_MS=0", "PORT=" + std::to_string(port)}));
  ASSERT_FALSE(child.error) << *child.error;
  bool connected = false;
  // The child needs time before it listens, so a refusal is retried up to 300 times; the pauses
  // alone allow it 30 seconds.
  for (int i = 0; i < 300 && !connected; ++i) {
    connected = win.tcpConnect("127.0.0.1", port, 400);
    if (!connected) win.sleepMs(100);
  }
  EXPECT_TRUE(connected);
  win.terminateProcess(child.process, 0);
  win.waitProcess(child.process);
  win.closeHandle(child.process);
}

TEST_F(Process, TcpConnectTakesAnIpv6LiteralAndSeesOnlyThatFamily) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET) << "no IPv6 here: " << WSAGetLastError();
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  int length = sizeof address;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept follows: the system completes connections for a listening socket by itself, which is
  // enough for tcpConnect to succeed.
  ASSERT_EQ(listen(s, 4), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin6_port);

  EXPECT_TRUE(win.tcpConnect("::1", port, 2000));
  // The same loopback address written out in full.
  EXPECT_TRUE(win.tcpConnect("0:0:0:0:0:0:0:1", port, 2000));
  EXPECT_FALSE(win.tcpConnect("127.0.0.1", port, 400)) << "a listener on ::1 is not on IPv4";
  // Only literals: no brackets, no names, no port.
  for (const char* text : {"[::1]", "ip6-localhost", "[::1]:3001", "::g"}) {
    EXPECT_FALSE(win.tcpConnect(text, port, 400)) << text;
  }
  closesocket(s);
  // Same address and port as the first check, now without the listener, so the earlier success did
  // come from the socket.
  EXPECT_FALSE(win.tcpConnect("::1", port, 2000));
  WSACleanup();
}

TEST(Tasks, RunOnTheirOwnThread) {
  velmo::WindowsPlatform win;
  velmo::OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD taskThread = 0;
  // The task uses this test's locals by reference, so the test must not return before the event is
  // set.
  win.startTask([&] {
    // Stored before the event is set, so the waiting thread reads the finished value. Zero is no
    // valid thread id and would show that the task never wrote one.
    taskThread = GetCurrentThreadId();
    SetEvent(done.get());
  });
  EXPECT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(taskThread, 0u);
  EXPECT_NE(taskThread, GetCurrentThreadId());
}

}  // namespace
