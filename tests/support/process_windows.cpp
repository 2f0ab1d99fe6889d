// Child processes through CreateProcessW: the command line, environment and
// folder as UTF-16, anonymous pipes read by a thread each, a job object so
// that a time-out also ends whatever the child started, and the console the
// test program shares with its children for Ctrl+C.
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cwchar>
#include <map>
#include <stdexcept>

#include "tests/support/process.hpp"
#include "tests/support/process_output.hpp"
#include "tests/support/windows_text.hpp"

namespace qm::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_last_error(const std::string& what) {
  throw std::runtime_error(what + " (os error " + std::to_string(GetLastError()) + ")");
}

std::wstring wide(std::string_view text) { return windows_text(text); }

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only before a quote.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// Environment names compare without regard to case on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  }
};

std::wstring environment_block(const SpawnOptions& options) {
  std::map<std::wstring, std::wstring, NameLess> env;
  if (LPWCH all = GetEnvironmentStringsW()) {
    for (const wchar_t* e = all; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view kv(e);
      // A leading '=' belongs to the name (the per-drive folders).
      auto eq = kv.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      std::wstring name(kv.substr(0, eq));
      // Without SystemRoot a Windows program cannot load Winsock.
      if (options.clear_env && name != L"SystemRoot") continue;
      env[name] = std::wstring(kv.substr(eq + 1));
    }
    FreeEnvironmentStringsW(all);
  }
  // Removals first: where one spelling of a name is removed and another is
  // given a value (one variable here), the value stays.
  for (auto& [name, value] : options.env) {
    if (!value) env.erase(wide(name));
  }
  for (auto& [name, value] : options.env) {
    if (value) env[wide(name)] = wide(*value);
  }
  std::wstring block;
  for (auto& [name, value] : env) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  if (env.empty()) block += L'\0';
  return block;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE next = nullptr) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = next;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// Makes a pipe whose `child_end` (0 to read, 1 to write) the child inherits.
void make_pipe(Handle ends[2], int child_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 1 << 20)) fail_last_error("CreatePipe");
  ends[0].reset(read);
  ends[1].reset(write);
  SetHandleInformation(ends[1 - child_end].h, HANDLE_FLAG_INHERIT, 0);
}

// Children are made one at a time: a child started in between would inherit
// the other's pipe ends and hold them open.
std::mutex g_spawn_mutex;

BOOL WINAPI survive_ctrl(DWORD kind) { return kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT; }

// Ctrl+C reaches the processes of a console, and Wine delivers it only to
// a console's whole group (never Ctrl+Break): each test program with its
// output redirected (CTest's, under Wine a console that takes no such
// notification) gets a console of its own, which its children share, and
// survives the Ctrl+C it sends them.
void own_console() {
  static const bool done = [] {
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_CHAR) {
      FreeConsole();
      AllocConsole();
    }
    SetConsoleCtrlHandler(survive_ctrl, TRUE);
    return true;
  }();
  (void)done;
}

}  // namespace

struct Process::Shared {
  Handle process;
  Handle job;
  DWORD pid = 0;
  std::optional<Exit> exit;
  detail::ProcessOutput output;
  std::thread readers[2];

  // Standard input, written by one thread at a time so that a child that
  // stops reading cannot hold up the test past its time-out.
  std::mutex in_mutex;
  std::condition_variable in_cv;
  Handle in;
  bool writing = false;
  bool close_after_write = false;
  std::thread writer;

  void read_loop(HANDLE pipe, int which) {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
      output.append(which, std::string_view(buf, got));
    }
    output.end(which);
  }

  bool reap(DWORD wait_ms) {
    if (exit) return true;
    if (WaitForSingleObject(process.h, wait_ms) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    exit = Exit{.code = static_cast<int>(code), .signal = 0};
    return true;
  }

  void terminate() {
    if (job.h != nullptr) {
      TerminateJobObject(job.h, 1);
    } else {
      TerminateProcess(process.h, 1);
    }
  }

  void close_in() {
    std::lock_guard lock(in_mutex);
    if (writing) {
      close_after_write = true;
    } else {
      in.reset();
    }
  }

  ~Shared() {
    close_in();
    // Something the child started may still hold the pipes after its end.
    if (!exit || !output.ended()) terminate();
    reap(INFINITE);
    if (writer.joinable()) writer.join();
    for (auto& r : readers) {
      if (r.joinable()) r.join();
    }
  }
};

Process::Process(std::unique_ptr<Shared> shared) : s_(std::move(shared)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Process Process::start(const std::string& program, SpawnOptions options) {
  std::wstring application = wide(program);
  std::replace(application.begin(), application.end(), L'/', L'\\');
  std::wstring line;
  append_quoted(line, options.argv0 ? wide(*options.argv0) : application);
  for (auto& a : options.args) {
    line += L' ';
    append_quoted(line, wide(a));
  }
  std::wstring env = environment_block(options);
  std::wstring cwd = options.cwd ? wide(*options.cwd) : std::wstring();

  own_console();
  auto s = std::make_unique<Shared>();
  Handle in[2], out[2], err[2];
  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(g_spawn_mutex);
    make_pipe(in, 0);
    make_pipe(out, 1);
    make_pipe(err, 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in[0].h;
    startup.hStdOutput = out[1].h;
    startup.hStdError = err[1].h;
    // Without a program path of its own the first word of the command line
    // names the program, looked up as the system does.
    const wchar_t* path = options.argv0 ? application.c_str() : nullptr;
    if (!CreateProcessW(path, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                        env.data(), options.cwd ? cwd.c_str() : nullptr, &startup, &info))
      fail_last_error("cannot start " + program);
  }
  s->process.reset(info.hProcess);
  s->pid = info.dwProcessId;
  // A child outside a job only ends alone: then so be it.
  s->job.reset(CreateJobObjectW(nullptr, nullptr));
  if (s->job.h != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(s->job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!AssignProcessToJobObject(s->job.h, info.hProcess)) s->job.reset();
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);

  s->in.reset(in[1].release());
  HANDLE out_read = out[0].release(), err_read = err[0].release();
  s->readers[0] = std::thread([raw = s.get(), out_read] {
    raw->read_loop(out_read, detail::ProcessOutput::OUT_STREAM);
    CloseHandle(out_read);
  });
  s->readers[1] = std::thread([raw = s.get(), err_read] {
    raw->read_loop(err_read, detail::ProcessOutput::ERR_STREAM);
    CloseHandle(err_read);
  });
  return Process(std::move(s));
}

pid_t Process::pid() const { return static_cast<pid_t>(s_->pid); }

bool Process::write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(s_->in_mutex);
  // One write at a time: a late one waits for the one before it.
  if (!s_->in_cv.wait_until(lock, deadline, [&] { return !s_->writing; })) return false;
  if (s_->in.h == nullptr) return false;
  if (s_->writer.joinable()) s_->writer.join();
  auto result = std::make_shared<std::optional<bool>>();
  s_->writing = true;
  s_->writer = std::thread([raw = s_.get(), result, bytes = std::string(bytes)] {
    std::string_view left = bytes;
    bool ok = true;
    while (ok && !left.empty()) {
      DWORD n = 0;
      ok = WriteFile(raw->in.h, left.data(), static_cast<DWORD>(std::min<std::size_t>(left.size(), 1 << 16)), &n,
                     nullptr) != 0;
      left.remove_prefix(n);
    }
    std::lock_guard done(raw->in_mutex);
    *result = ok;
    raw->writing = false;
    if (raw->close_after_write) raw->in.reset();
    raw->in_cv.notify_all();
  });
  s_->in_cv.wait_until(lock, deadline, [&] { return result->has_value(); });
  return result->value_or(false);
}

void Process::close_stdin() { s_->close_in(); }

void Process::send_signal(int sig) {
  if (s_->exit) return;
  if (sig != SIGINT && sig != SIGTERM) {
    s_->terminate();
    return;
  }
  // Where the system refuses Ctrl+Break (Wine does), Ctrl+C asks the same.
  if (sig == SIGTERM && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) return;
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

void Process::kill_group() {
  if (!s_->exit) s_->terminate();
}

std::optional<Exit> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!s_->reap(static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 0)))) return std::nullopt;
  // The pipes close with the child, unless something it started keeps them.
  s_->output.wait_ended(deadline + 1s);
  return s_->exit;
}

detail::ProcessOutput& Process::output() const { return s_->output; }

}  // namespace qm::test
