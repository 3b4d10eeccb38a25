// Processes and jobs: child processes, the kill-on-close job, and tasks.

#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/waits.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

using AttributeListKind =
    NullOr<LPPROC_THREAD_ATTRIBUTE_LIST,
           [](LPPROC_THREAD_ATTRIBUTE_LIST list) { DeleteProcThreadAttributeList(list); }>;

OwnedFile openNull(DWORD access) {
  return OwnedFile(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An inheritable twin of a handle, made only for one CreateProcessW call.
OwnedHandle inheritable(HANDLE h) {
  HANDLE twin = nullptr;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, h, self, &twin, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return OwnedHandle(twin);
}

// "A=1\0B=2\0\0", the form CREATE_UNICODE_ENVIRONMENT expects; an empty list
// still needs its two NULs.
std::wstring environmentText(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& entry : entries) {
    block += widen(entry);
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

HandleResult WindowsPlatform::createJob() {
  HandleResult result;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    result.error = systemMessage(GetLastError());
  } else {
    result.handle = opaque(job);
  }
  return result;
}

Error WindowsPlatform::setKillOnClose(Handle job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  static_assert(sizeof info == 144, "the size Windows checks for this information class");
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(native(job), JobObjectExtendedLimitInformation, &info,
                               sizeof info)) {
    return systemMessage(GetLastError());
  }
  return std::nullopt;
}

void WindowsPlatform::assignToJob(Handle job, std::uint32_t pid) {
  OwnedHandle process(OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid));
  if (process) AssignProcessToJobObject(native(job), process.get());
}

void WindowsPlatform::terminateJob(Handle job) {
  TerminateJobObject(native(job), 0);
}

Started WindowsPlatform::startProcess(const ProcessSpec& request) {
  Started started;
  auto fail = [&](DWORD code) {
    // The system's text may have a place for the program's name ("%1 is not a
    // valid Win32 application."): it gets the name, never the bare insert.
    started.error = "fork/exec " + request.program + ": " + systemMessage(code, request.program);
    return started;
  };

  OwnedFile nullIn = openNull(GENERIC_READ);
  OwnedFile nullOut;
  if (request.stdOut == 0 || request.stdErr == 0) nullOut = openNull(GENERIC_WRITE);
  if (!nullIn || ((request.stdOut == 0 || request.stdErr == 0) && !nullOut)) {
    return fail(GetLastError());
  }
  HANDLE out = request.stdOut != 0 ? native(request.stdOut) : nullOut.get();
  HANDLE err = request.stdErr != 0 ? native(request.stdErr) : nullOut.get();

  // Only these three twins are listed, so neither the launcher's other handles
  // nor the twins of a start running at the same time reach this child.
  OwnedHandle twins[3] = {inheritable(nullIn.get()), inheritable(out), inheritable(err)};
  for (const auto& twin : twins) {
    if (!twin) return fail(GetLastError());
  }
  HANDLE inherited[3] = {twins[0].get(), twins[1].get(), twins[2].get()};

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (request.hidden) flags |= CREATE_NO_WINDOW;
  std::wstring program = widen(request.program);
  std::wstring environment;
  if (request.environment) environment = environmentText(*request.environment);
  std::wstring dir = widen(request.workDir);
  // A child's current folder has room for MAX_PATH characters with a closing
  // backslash. Windows refuses a longer one, and Wine 8 overruns its heap with
  // it (the launcher then dies without a word): refuse it here.
  if (dir.size() >= MAX_PATH - 1) return fail(ERROR_FILENAME_EXCED_RANGE);

  // A process put into the job as it is created can never outlive the
  // launcher, not even when the launcher dies right after the start. Where the
  // system refuses that attribute, the caller assigns the process afterwards.
  HANDLE job = native(request.job);
  for (bool withJob : {job != nullptr, false}) {
    const DWORD attributes = withJob ? 2 : 1;
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, attributes, 0, &listSize);
    std::vector<unsigned char> listMemory(listSize);
    auto* rawList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(rawList, attributes, 0, &listSize)) {
      return fail(GetLastError());
    }
    Owned<AttributeListKind> list(rawList);
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr) ||
        (withJob && !UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job,
                                               sizeof job, nullptr, nullptr))) {
      if (withJob) continue;
      return fail(GetLastError());
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    if (request.hidden) {
      info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      info.StartupInfo.wShowWindow = SW_HIDE;
    }
    info.StartupInfo.hStdInput = inherited[0];
    info.StartupInfo.hStdOutput = inherited[1];
    info.StartupInfo.hStdError = inherited[2];
    info.lpAttributeList = list.get();

    std::wstring line = widen(request.commandLine);  // CreateProcessW may write into it
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                        TRUE, flags, request.environment ? environment.data() : nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &info.StartupInfo, &process)) {
      if (withJob) continue;
      return fail(GetLastError());
    }
    CloseHandle(process.hThread);
    started.process = opaque(process.hProcess);
    started.pid = process.dwProcessId;
    started.inJob = withJob;
    return started;
  }
  return fail(ERROR_INVALID_PARAMETER);
}

namespace {

// Nothing when the wait ran out; the exit code, or why it could not be had.
std::optional<ExitResult> waitFor(HANDLE process, DWORD ms) {
  ExitResult result;
  DWORD code = 0;
  const DWORD waited = WaitForSingleObject(process, ms);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
    result.waitError = systemMessage(GetLastError());
    return result;
  }
  result.code = code;
  return result;
}

}  // namespace

ExitResult WindowsPlatform::waitProcess(Handle process) {
  return *waitFor(native(process), INFINITE);
}

std::optional<ExitResult> WindowsPlatform::waitProcessFor(Handle process, std::int64_t timeoutMs) {
  // INFINITE is itself a DWORD: a longer wait is cut just below it.
  const DWORD ms = timeoutMs <= 0 ? 0 : timeoutMs >= INFINITE ? INFINITE - 1 : DWORD(timeoutMs);
  return waitFor(native(process), ms);
}

void WindowsPlatform::terminateProcess(Handle process, unsigned code) {
  TerminateProcess(native(process), code);
}

void WindowsPlatform::startTask(std::function<void()> task) {
  startThread(std::move(task));
}

}  // namespace velmo
