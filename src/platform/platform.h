// The operating-system layer: the only code that knows which system it runs
// on. posix.cpp implements it for Linux, windows.cpp for Windows.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "util/chan.h"
#include "util/error.h"
#include "util/exit_status.h"

namespace platform {

// Prepares the process's standard streams, once at start-up before anything
// is written: on Windows standard output and error are switched to binary
// mode (a "\n" is written as it stands, the same bytes as on Linux) and a
// console shows UTF-8 output. Nothing to do on POSIX.
void InitStdio();

// Sets the stack of the threads the program starts from here on to
// kThreadStack, once at start-up before any thread is started. A directory
// upload starts a few threads per file; with the system's default of several
// MiB each, mapping and unmapping their stacks costs more than sending a
// small file. Nothing to do on Windows, where a thread's stack is reserved
// and committed only as it is used.
inline constexpr size_t kThreadStack = size_t{1} << 20;
void InitThreads();

// Hands the heap's free pages back to the system. A run over many files
// frees as much as it allocates, but every thread's heap keeps the pages it
// once touched, scattered between live blocks; calling this now and then
// (kReturnMemoryEvery files) keeps a long run's memory at what it holds.
// POSIX (glibc): malloc_trim. Windows: _heapmin.
inline constexpr int64_t kReturnMemoryEvery = 2048;
void ReturnFreeMemory();

// The command-line arguments, program name first, as UTF-8. POSIX: argv as
// given. Windows: the process's wide command line split by the system's
// rules, so that names outside the ANSI code page arrive intact.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Opens the file at the UTF-8 `path` as fopen does with `mode` (Windows: by
// its wide name). nullptr on failure, its reason then in LastCReason().
std::FILE* OpenStdioFile(const std::string& path, const char* mode);

// Opens the file at the UTF-8 `path` for reading in binary mode, only when it
// is a regular file: for the files a run reads whole before it starts (the
// configuration, its ca_file). Nothing else holds the run: a FIFO with no
// writer would keep open() waiting for ever, and a console or device (CON,
// NUL on Windows) the first read. POSIX opens with O_NONBLOCK and checks the
// open descriptor; Windows checks the open handle's type. On failure `out`
// is nullptr and the message is the reason alone: the system's ("no such
// file or directory"), "is a directory" or "not a regular file".
util::Error OpenRegularStdioFile(const std::string& path, std::FILE*& out);

// The reason the C library's last failing call on this thread gave (errno),
// as the program's messages read it ("no such file or directory"); that of
// an input/output error when the call set none. ClearCReason() forgets the
// last reason, before a call that may fail without giving one (a stdio read).
std::string LastCReason();
void ClearCReason();

// Columns of the console; 0 when there is none or its size cannot be read.
// POSIX: the terminal behind standard output. Windows: the console window
// the process is attached to (opened by name, so a redirected standard
// output still finds it), 0 without a console.
int ConsoleWidth();

// True when standard error is a terminal (Windows: a console), the only
// place a progress line that rewrites itself belongs.
bool StderrIsTerminal();

// Base folder of the user's application data: USERPROFILE when set and not
// empty, else HOME when set and not empty, else "" (the caller then works
// relative to the current folder).
std::string ProfileBase();

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// False when a write fails (the rest is not written).
bool WriteAll(int fd, std::string_view data);

// Descriptors of standard output and standard error.
int StdoutFd();
int StderrFd();

// The process's interrupt notifications. The first call installs handlers for
// SIGINT, SIGTERM and SIGHUP (Windows: a console control handler; Ctrl-C and
// Ctrl-Break arrive as SIGINT, closing the console as SIGHUP, log-off and
// shut-down as SIGTERM; for the last three the system ends the process once
// the handler returns, so the handler waits up to five seconds for the
// command to release its locks and exit); from then on each such signal puts its number
// into the returned channel (capacity 1; a signal arriving while one is still
// waiting there is dropped). The handler only writes to a self-pipe, so it is
// safe whatever thread the signal lands on; a watcher thread moves the number
// into the channel. Before the first call, what InitInterrupts set holds. The channel lives until the process
// ends; a command may close it when it no longer wants to hear of signals
// (later signals are then dropped, the handlers stay installed).
util::Chan<int>& InterruptChannel();

// Makes SIGINT, SIGTERM and SIGHUP (on Windows the console's Ctrl-C, close,
// log-off and shut-down events) end the process with status 255 while no
// command has asked for them through InterruptChannel, instead of by the
// signal; once it has, they go to the channel. A signal the process was
// started to ignore stays ignored. Called once at start-up.
void InitInterrupts();

// Ends the process at once with `status` (as the system truncates it:
// kInterrupted shows as 255 on POSIX). No destructors or exit handlers run;
// everything written so far went straight to its descriptor and is not lost.
[[noreturn]] void ExitProcess(util::ExitStatus status);

// '/' here, '\\' on Windows.
char PathSeparator();

// The names of the running system and processor used in the version line: "linux", "windows";
// "amd64", "arm64", "386".
std::string OsName();
std::string ArchName();

// The local calendar time of `t` (seconds since 1970), in the system's
// time zone.
std::tm LocalTime(std::time_t t);

// Opens `path` for writing at its end, creating it with `mode` (before the
// process's umask) when missing. Every write goes to the end of the file as
// it is then, even with other processes appending to it, so that one write
// is never mixed with another's. Other processes may rename or remove the
// file while it is open (Windows: the file is shared for that). Returns the
// descriptor (closed on exec), or -1 with `err` set to a message naming the
// path.
int OpenAppend(const std::string& path, int mode, util::Error& err);

// The size in bytes of the open file `fd`; false when it cannot be read.
bool FileSize(int fd, int64_t& size);

// What an open file is now: its size, and whether it has been removed (what
// is written to it then is lost with it).
struct OpenFileState {
  int64_t size = 0;
  bool removed = false;
};
// Fills `out` for the open file `fd`; false when that cannot be read.
bool InspectOpenFile(int fd, OpenFileState& out);

// True when `path` names the file open as `fd` now: false once that file was
// renamed or removed, or another file took its name.
bool IsOpenFileAt(int fd, const std::string& path);

// Closes a descriptor from OpenAppend (-1 is ignored).
void CloseFd(int fd);

}  // namespace platform
